/*
 * Logs in to a Query Manager, lists its models, opens the first one, fetches
 * the boundary mesh of its first mesh and prints what it holds.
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
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "AccessLib.h"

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

/* Reads "<label>" followed by blanks, a decimal count and a line end from
 * bytes[*at .. size); advances *at past the line end. Returns 0 on success. */
static int readCountLine(const char* bytes, size_t size, size_t* at, const char* label,
                         int64_t* count)
{
    size_t labelLength = strlen(label);
    size_t i = *at;
    int64_t value = 0;
    int digits = 0;
    if (size - i < labelLength || memcmp(bytes + i, label, labelLength) != 0) return -1;
    i += labelLength;
    while (i < size && bytes[i] == ' ') ++i;
    while (i < size && bytes[i] >= '0' && bytes[i] <= '9' && digits < 18) {
        value = value * 10 + (bytes[i] - '0');
        ++digits;
        ++i;
    }
    if (digits == 0) return -1;
    if (i < size && bytes[i] == '\r') ++i;
    if (i >= size || bytes[i] != '\n') return -1;
    *at = i + 1;
    *count = value;
    return 0;
}

/* A boundary mesh is two text lines with the counts, then the vertex records
 * (32 bytes: int64 ID, three doubles) and the triangle records (28 bytes:
 * int32 node count, three int64 vertex IDs), in the machine's byte order. The
 * records may start at any offset, so they are copied out, not cast. */
static int printBoundaryMesh(const char* bytes, size_t size)
{
    size_t at = 0;
    int64_t vertices = 0, triangles = 0;
    if (readCountLine(bytes, size, &at, "NumberOfVertices:", &vertices) != 0 ||
        readCountLine(bytes, size, &at, "NumberOfFaces:", &triangles) != 0) {
        fprintf(stderr, "boundary mesh: no header with the two counts\n");
        return -1;
    }
    if ((uint64_t)(size - at) != (uint64_t)vertices * 32 + (uint64_t)triangles * 28) {
        fprintf(stderr, "boundary mesh: %zu bytes do not hold the counted records\n", size);
        return -1;
    }
    printf("boundary mesh: %" PRId64 " vertices, %" PRId64 " triangles (%zu bytes)\n", vertices,
           triangles, size);
    if (vertices > 0) {
        int64_t id;
        double xyz[3];
        memcpy(&id, bytes + at, sizeof id);
        memcpy(xyz, bytes + at + 8, sizeof xyz);
        printf("first vertex: %" PRId64 " (%g, %g, %g)\n", id, xyz[0], xyz[1], xyz[2]);
    }
    if (triangles > 0) {
        int64_t nodes[3];
        memcpy(nodes, bytes + at + (size_t)vertices * 32 + 4, sizeof nodes);
        printf("first triangle: %" PRId64 " %" PRId64 " %" PRId64 "\n", nodes[0], nodes[1],
               nodes[2]);
    }
    return 0;
}

int main(int argc, char** argv)
{
    int stop = argc == 5 && strcmp(argv[4], "--stop") == 0;
    if (argc != 4 && !stop) {
        fprintf(stderr, "usage: %s HOST:PORT USER PASSWORD [--stop]\n", argv[0]);
        return 2;
    }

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
