/*
 * Prints the library's version, logs in to a Query Manager, lists its models,
 * opens the first one, and prints what the boundary mesh and the draw data of
 * its first mesh hold.
 *
 *   list_models HOST:PORT USER PASSWORD [--stop]
 *
 * With --stop the program asks the Query Manager to shut down at the end
 * instead of logging out (the demo Query Manager then exits).
 *
 * Built against an installed library:
 *
 *   cc list_models.c $(pkg-config --cflags --libs hox_quintorb) -o list_models
 *
 * Every text the library hands out points into storage it keeps for the
 * session, valid only until the next query on that session: the program copies
 * what it needs to keep (the model name, the model ID, the mesh name).
 */
#include <hox_quintorb/AccessLib.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prints the message of `code` and the status text the library gave. */
static void report(const char* what, QAC_Result code, const char* status)
{
    const char* message = NULL;
    qacErrorMessage(code, &message);
    fprintf(stderr, "%s failed: %s (%d)%s%s\n", what, message, (int)code, status ? " - " : "",
            status ? status : "");
}

/* A copy of `length` bytes of `text` as a string of its own, or NULL. */
static char* copyText(const char* text, size_t length)
{
    char* copy = malloc(length + 1);
    if (copy) {
        memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

/* A copy of the value of the first line "<label><value>" of `text`, or NULL. */
static char* firstValue(const char* text, const char* label)
{
    size_t labelLength = strlen(label);
    const char* line = text;
    while (line && *line) {
        const char* end = strchr(line, '\n');
        size_t length = end ? (size_t)(end - line) : strlen(line);
        if (length >= labelLength && strncmp(line, label, labelLength) == 0)
            return copyText(line + labelLength, length - labelLength);
        line = end ? end + 1 : NULL;
    }
    return NULL;
}

/* Prints the counts and the first vertex and triangle of a boundary mesh. The
 * records may start at any byte offset, so the library copies them out. */
static int printBoundaryMesh(const char* bytes, size_t size)
{
    QAC_BoundaryMesh mesh;
    QAC_MeshPoint vertex;
    QAC_BoundaryTriangle triangle;
    QAC_Result code = qacReadBoundaryMesh(bytes, size, &mesh);
    if (code != QAC_SUCCESS) {
        report("reading the boundary mesh", code, NULL);
        return -1;
    }
    printf("boundary mesh: %" PRId64 " vertices, %" PRId64 " triangles (%zu bytes)\n",
           mesh.numVertices, mesh.numTriangles, size);
    if (qacGetBoundaryMeshVertex(&mesh, 0, &vertex) == QAC_SUCCESS)
        printf("first vertex: %" PRId64 " (%g, %g, %g)\n", vertex.id, vertex.coords[0],
               vertex.coords[1], vertex.coords[2]);
    if (qacGetBoundaryMeshTriangle(&mesh, 0, &triangle) == QAC_SUCCESS)
        printf("first triangle: %" PRId64 " %" PRId64 " %" PRId64 "\n", triangle.nodes[0],
               triangle.nodes[1], triangle.nodes[2]);
    return 0;
}

/* Fetches the draw data of a mesh, prints its format version and block sizes,
 * and releases it: the draw data belongs to the caller. */
static int printDrawData(QAC_SessionID session, const char* modelID, const char* meshName)
{
    const char* status = NULL;
    const QAC_MeshDrawData* drawData = NULL;
    const char* bytes = NULL;
    uint64_t description = 0, vertices = 0, faces = 0;
    uint32_t version = 0;
    QAC_Result code = qacGetMeshDrawData(session, modelID, "", 0.0, meshName, &status, &drawData);
    if (code != QAC_SUCCESS) {
        report("GetMeshDrawData", code, status);
        return -1;
    }
    qacGetMeshDrawDataBlock(drawData, QAC_DRAW_DESCRIPTION, &bytes, &description, &version);
    qacGetMeshDrawDataBlock(drawData, QAC_DRAW_VERTEX_DEFINITIONS, &bytes, &vertices, NULL);
    qacGetMeshDrawDataBlock(drawData, QAC_DRAW_FACE_DEFINITIONS, &bytes, &faces, NULL);
    printf("draw data: format %" PRIu32 ", description %" PRIu64 " bytes, vertices %" PRIu64
           " bytes, faces %" PRIu64 " bytes\n",
           version, description, vertices, faces);
    qacReleaseMeshDrawData(drawData);
    return 0;
}

int main(int argc, char** argv)
{
    int stop = argc == 5 && strcmp(argv[4], "--stop") == 0;
    if (argc != 4 && !stop) {
        fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD [--stop]\n", argv[0]);
        return 2;
    }

    const char* version = NULL;
    qacGetVersion(&version);
    printf("library %s\n", version);

    QAC_SessionID session = 0;
    QAC_Result code = qacUserLogin(argv[1], argv[2], argv[3], &session);
    if (code != QAC_SUCCESS) {
        report("login", code, NULL);
        return 1;
    }

    int failed = 1;
    char* modelName = NULL;
    char* modelID = NULL;
    char* meshName = NULL;
    const char* status = NULL;
    const char* text = NULL;
    const char* mesh = NULL;
    size_t meshBytes = 0;
    const char* errorText = NULL;

    code = qacGetListOfModels(session, "", "", &status, &text);
    if (code != QAC_SUCCESS) {
        report("GetListOfModels", code, status);
        goto done;
    }
    printf("%s", text);
    modelName = firstValue(text, "Name: ");
    if (!modelName) {
        fprintf(stderr, "no model to open\n");
        goto done;
    }

    code = qacOpenModel(session, modelName, "read", &status, &text);
    if (code != QAC_SUCCESS) {
        report("OpenModel", code, status);
        goto done;
    }
    modelID = copyText(text, strlen(text));
    if (!modelID) goto done;
    printf("opened %s as %s\n", modelName, modelID);

    code = qacGetListOfMeshes(session, modelID, "", 0.0, &status, &text);
    if (code != QAC_SUCCESS) {
        report("GetListOfMeshes", code, status);
        goto done;
    }
    meshName = firstValue(text, "Name: ");
    if (!meshName) {
        fprintf(stderr, "the model has no mesh\n");
        goto done;
    }

    code =
        qacGetBoundaryOfAMesh(session, modelID, meshName, "", 0.0, &mesh, &meshBytes, &errorText);
    if (code != QAC_SUCCESS) {
        report("GetBoundaryOfAMesh", code, errorText);
        goto done;
    }
    printf("mesh %s\n", meshName);
    if (printBoundaryMesh(mesh, meshBytes) != 0) goto done;
    if (printDrawData(session, modelID, meshName) != 0) goto done;

    code = qacCloseModel(session, modelID, &status);
    if (code != QAC_SUCCESS) {
        report("CloseModel", code, status);
        goto done;
    }
    failed = 0;

done:
    free(meshName);
    free(modelID);
    free(modelName);
    if (stop) {
        /* The session stays in the library's table; it goes with the process. */
        code = qacStopQuintorb(session, &status);
        if (code != QAC_SUCCESS) {
            report("StopQuintorb", code, status);
            return 1;
        }
        printf("%s\n", status);
    } else {
        code = qacUserLogout(session);
        if (code != QAC_SUCCESS) {
            report("logout", code, NULL);
            return 1;
        }
    }
    return failed;
}
