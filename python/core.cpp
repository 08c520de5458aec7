// hox_quintorb._core: one function per access-library call. Each releases the
// GIL for the call, copies what the session's reply storage holds into
// Python-owned objects before the next call on the session can reuse it, and
// raises hox_quintorb.Error (through hox_quintorb._errors) on failure.
// Argument checks that need Python (types, ranges) live in the pure-Python
// layer; this one trusts its callers.
#include <hox_quintorb/AccessLib.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MappedBytes.h"

namespace py = pybind11;

namespace {

// Raises the Error subclass of `code`, with the Query Manager's text.
[[noreturn]] void raise(QAC_Result code, const char* text)
{
    py::object error = py::module_::import("hox_quintorb._errors")
                           .attr("error_for")(static_cast<int32_t>(code), text ? text : "");
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void check(QAC_Result code, const char* text)
{
    if (code != QAC_SUCCESS) raise(code, text);
}

std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

// ---- Watching a call -------------------------------------------------------------

// The thread that runs Python's signal handlers.
unsigned long g_mainThread = 0;

// Runs one C call on a session with the GIL released, watched by the
// session's progress handler when there is something to watch: Ctrl-C on the
// main thread (Python's handler only sets a flag; the check runs it) and the
// caller's `progress(received, expected)`. An exception from either cancels
// the call and is raised once it has returned.
class Watch {
public:
    Watch(QAC_SessionID session, py::object progress)
        : m_session(session),
          m_progress(std::move(progress)),
          m_signals(PyThread_get_thread_ident() == g_mainThread)
    {
    }

    template <class Call>
    auto run(Call&& call) -> decltype(call())
    {
        const bool watching = m_signals || !m_progress.is_none();
        auto result = [&] {
            py::gil_scoped_release release;
            // Installed and removed without the GIL: the handler of the log
            // lines takes it, on a thread that may hold the session.
            if (watching) qacSetProgressHandler(m_session, &Watch::report, this);
            auto r = call();
            if (watching) qacSetProgressHandler(m_session, nullptr, nullptr);
            return r;
        }();
        if (m_error) std::rethrow_exception(m_error);
        return result;
    }

private:
    static int report(uint64_t received, uint64_t expected, void* user)
    {
        auto* self = static_cast<Watch*>(user);
        py::gil_scoped_acquire acquire;
        if (self->m_error) return 1;
        try {
            if (self->m_signals && PyErr_CheckSignals() != 0) throw py::error_already_set();
            if (!self->m_progress.is_none()) self->m_progress(received, expected);
            return 0;
        } catch (...) {
            self->m_error = std::current_exception();
            return 1;
        }
    }

    QAC_SessionID m_session;
    py::object m_progress;
    bool m_signals;
    std::exception_ptr m_error;
};

template <class Call>
auto watched(QAC_SessionID session, Call&& call, py::object progress = py::none())
    -> decltype(call())
{
    return Watch(session, std::move(progress)).run(std::forward<Call>(call));
}

void cancel(QAC_SessionID session)
{
    QAC_Result code;
    {
        py::gil_scoped_release release;
        code = qacCancel(session);
    }
    check(code, nullptr);
}

// The library's log lines as records of the logger "hox_quintorb", at INFO.
void logToPython(const char* line, void*)
{
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire acquire;
    try {
        static py::handle logger =
            py::module_::import("logging").attr("getLogger")("hox_quintorb").release();
        // Reply bytes in the log need not be UTF-8.
        py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
            line, static_cast<py::ssize_t>(std::strlen(line)), "backslashreplace"));
        if (!text) throw py::error_already_set();
        logger.attr("info")(text);
    } catch (py::error_already_set& e) {
        e.discard_as_unraisable("hox_quintorb log handler");
    }
}

// Python owns the log from import to exit; at exit, standard error again,
// since no interpreter is left to take the lines.
void logTo(bool python)
{
    qacSetLogHandler(python ? logToPython : nullptr, nullptr);
}

std::string version()
{
    const char* text = nullptr;
    qacGetVersion(&text);
    return text;
}

template <class T>
py::array_t<T> uninitialised(std::vector<py::ssize_t> shape)
{
    return py::array_t<T>(std::move(shape));
}

// ---- Sessions and management ---------------------------------------------------

QAC_SessionID login(const std::string& url, const std::string& name, const std::string& password)
{
    QAC_SessionID session = 0;
    QAC_Result code;
    {
        py::gil_scoped_release release;
        code = qacUserLogin(url.c_str(), name.c_str(), password.c_str(), &session);
    }
    check(code, nullptr);
    return session;
}

void logout(QAC_SessionID session)
{
    QAC_Result code;
    {
        py::gil_scoped_release release;
        code = qacUserLogout(session);
    }
    check(code, nullptr);
}

std::string errorMessage(int32_t code)
{
    const char* message = nullptr;
    qacErrorMessage(static_cast<QAC_Result>(code), &message);
    return text(message);
}

// GetStatusDB and StopQuintorb: the status text is the answer either way.
template <QAC_Result (*call)(QAC_SessionID, const char**)>
std::string statusCall(QAC_SessionID session)
{
    const char* status = nullptr;
    QAC_Result code;
    code = watched(session, [&] { return call(session, &status); });
    check(code, status);
    return text(status);
}

std::string listModels(QAC_SessionID session, const std::string& group, const std::string& pattern)
{
    const char *status = nullptr, *list = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetListOfModels(session, group.c_str(), pattern.c_str(), &status, &list);
    });
    check(code, status);
    return text(list);
}

std::string openModel(QAC_SessionID session, const std::string& name, const std::string& access)
{
    const char *status = nullptr, *model = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacOpenModel(session, name.c_str(), access.c_str(), &status, &model);
    });
    check(code, status);
    return text(model);
}

void closeModel(QAC_SessionID session, const std::string& model)
{
    const char* status = nullptr;
    QAC_Result code;
    code = watched(session, [&] { return qacCloseModel(session, model.c_str(), &status); });
    check(code, status);
}

// ---- Direct result queries -----------------------------------------------------

std::string listMeshes(QAC_SessionID session, const std::string& model, const std::string& analysis,
                       double step)
{
    const char *status = nullptr, *list = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetListOfMeshes(session, model.c_str(), analysis.c_str(), step, &status, &list);
    });
    check(code, status);
    return text(list);
}

std::string listAnalyses(QAC_SessionID session, const std::string& model)
{
    const char *status = nullptr, *list = nullptr;
    QAC_Result code;
    code = watched(session,
                   [&] { return qacGetListOfAnalyses(session, model.c_str(), &status, &list); });
    check(code, status);
    return text(list);
}

std::string listResults(QAC_SessionID session, const std::string& model,
                        const std::string& analysis, double step)
{
    const char *status = nullptr, *list = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetListOfResults(session, model.c_str(), analysis.c_str(), step, &status, &list);
    });
    check(code, status);
    return text(list);
}

py::array_t<double> timeSteps(QAC_SessionID session, const std::string& model,
                              const std::string& analysis)
{
    const char* status = nullptr;
    size_t count = 0;
    const double* steps = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetListOfTimeSteps(session, model.c_str(), analysis.c_str(), &status, &count,
                                     &steps);
    });
    check(code, status);
    auto out = uninitialised<double>({static_cast<py::ssize_t>(count)});
    // The steps sit in the reply at whatever offset it gives them.
    if (count > 0) std::memcpy(out.mutable_data(), steps, count * sizeof(double));
    return out;
}

struct DrawDataRelease {
    void operator()(const QAC_MeshDrawData* file) const { qacReleaseMeshDrawData(file); }
};

// The header as a dict and every non-empty block as bytes, by its name.
py::tuple drawData(QAC_SessionID session, const std::string& model, const std::string& analysis,
                   double step, const std::string& mesh, py::object progress)
{
    const char* status = nullptr;
    const QAC_MeshDrawData* raw = nullptr;
    // Owned at once, should a failing call or a raising progress ever hand out data.
    std::unique_ptr<const QAC_MeshDrawData, DrawDataRelease> file;
    QAC_Result code = watched(
        session,
        [&] {
            QAC_Result c = qacGetMeshDrawData(session, model.c_str(), analysis.c_str(), step,
                                              mesh.c_str(), &status, &raw);
            file.reset(raw);
            return c;
        },
        std::move(progress));
    check(code, status);
    py::dict header, blocks;
    if (!file) return py::make_tuple(header, blocks);
    char magic[8];
    qacGetMeshDrawDataMagic(file.get(), magic);
    header["magic"] = py::bytes(magic, sizeof magic);
    const char* const names[] = {"description",        "meta",
                                 "vertex_definitions", "vertex_attributes",
                                 "edge_definitions",   "edge_attributes",
                                 "face_definitions",   "face_attributes",
                                 "cell_definitions",   "cell_attributes"};
    for (size_t i = 0; i < std::size(names); ++i) {
        const char* bytes = nullptr;
        uint64_t size = 0;
        uint32_t version = 0;
        qacGetMeshDrawDataBlock(file.get(), static_cast<QAC_DrawDataBlock>(i), &bytes, &size,
                                &version);
        if (i == 0) header["version"] = version;
        header[py::str(std::string(names[i]) + "_bytes")] = size;
        // The meta block never travels, so its pointer stays null.
        if (bytes && size > 0) blocks[names[i]] = py::bytes(bytes, static_cast<py::ssize_t>(size));
    }
    return py::make_tuple(header, blocks);
}

// ---- Result analysis queries ---------------------------------------------------

// IDs (n,) and values (n, k), k being the reply's own count of values per
// vertex.
py::tuple valuesAtVertices(QAC_SessionID session, const std::string& model,
                           const std::string& result, const std::string& analysis,
                           py::array_t<int64_t, py::array::c_style | py::array::forcecast> ids,
                           double step, py::object progress)
{
    // The library takes the list ended by a 0 element.
    std::vector<int64_t> request(ids.data(), ids.data() + ids.size());
    request.push_back(0);
    const char* status = nullptr;
    const int64_t* answerIDs = nullptr;
    const double* values = nullptr;
    size_t count = 0;
    size_t perVertex = 0;
    QAC_Result code = watched(
        session,
        [&] {
            QAC_Result c = qacGetResultFromVerticesID(session, model.c_str(), result.c_str(),
                                                      analysis.c_str(), request.data(), step,
                                                      &status, &answerIDs, &values, &count);
            if (c == QAC_SUCCESS) qacGetResultComponentCount(session, &perVertex);
            return c;
        },
        std::move(progress));
    check(code, status);
    auto outIDs = uninitialised<int64_t>({static_cast<py::ssize_t>(count)});
    auto outValues = uninitialised<double>(
        {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(perVertex)});
    if (count > 0) {
        std::memcpy(outIDs.mutable_data(), answerIDs, count * sizeof(int64_t));
        std::memcpy(outValues.mutable_data(), values, count * perVertex * sizeof(double));
    }
    return py::make_tuple(outIDs, outValues);
}

py::array_t<double> boundingBox(
    QAC_SessionID session, const std::string& model,
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> ids,
    const std::string& analysis, const std::string& options,
    py::array_t<double, py::array::c_style | py::array::forcecast> steps)
{
    const double* box = nullptr;
    const char* errorText = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetBoundingBox(session, model.c_str(), ids.size() ? ids.data() : nullptr,
                                 static_cast<int64_t>(ids.size()), analysis.c_str(),
                                 options.c_str(), steps.size() ? steps.data() : nullptr,
                                 static_cast<int>(steps.size()), &box, &errorText);
    });
    check(code, errorText);
    auto out = uninitialised<double>({2, 3});
    std::memcpy(out.mutable_data(), box, 6 * sizeof(double));
    return out;
}

std::string discreteToContinuum(
    QAC_SessionID session, const std::string& model, const std::string& analysis,
    const std::string& staticMesh, const std::string& options,
    py::array_t<double, py::array::c_style | py::array::forcecast> steps, const std::string& method,
    double width, double cutoff, bool contacts, bool averaging, const std::string& averagingOptions,
    double deltaT)
{
    const char *outcome = nullptr, *errorText = nullptr;
    QAC_Result code;
    code = watched(session, [&] {
        return qacGetDiscrete2Continuum(
            session, model.c_str(), analysis.c_str(), staticMesh.c_str(), options.c_str(),
            steps.size() ? steps.data() : nullptr, static_cast<int>(steps.size()), method.c_str(),
            width, cutoff, contacts, averaging, averagingOptions.c_str(), deltaT, &outcome,
            &errorText);
    });
    check(code, errorText);
    return text(outcome);
}

// Memory of the arrays of one answer, shared by them: one mapping in huge
// pages, released when the last array goes. Released mappings are kept for
// the next answer (see MappedBytes), so repeated fetches fill pages that are
// already there. Offsets are multiples of 64.
struct ArrayBlock {
    Quintorb::MappedBytes bytes;

    static size_t rounded(size_t n) { return (n + 63) & ~size_t(63); }

    // The block and the capsule that owns it (the arrays' base).
    static std::pair<char*, py::capsule> make(size_t size)
    {
        auto block = std::make_unique<ArrayBlock>();
        block->bytes.resize(size);
        char* data = block->bytes.data();
        py::capsule owner(block.get(), [](void* p) { delete static_cast<ArrayBlock*>(p); });
        block.release();
        return {data, std::move(owner)};
    }
};

// The boundary call itself; the GIL is released by the caller.
struct BoundaryReply {
    QAC_Result code;
    const char* bytes;
    size_t size;
    const char* errorText;
};

BoundaryReply boundaryCall(QAC_SessionID session, const std::string& model, const std::string& mesh,
                           const std::string& analysis, double step)
{
    BoundaryReply r{QAC_SUCCESS, nullptr, 0, nullptr};
    r.code = qacGetBoundaryOfAMesh(session, model.c_str(), mesh.c_str(), analysis.c_str(), step,
                                   &r.bytes, &r.size, &r.errorText);
    return r;
}

// ids (N,), coords (N, 3), triangles (M, 3): the corner vertex IDs.
py::tuple boundary(QAC_SessionID session, const std::string& model, const std::string& mesh,
                   const std::string& analysis, double step, py::object progress)
{
    QAC_BoundaryMesh parsed{};
    bool readable = false;
    const BoundaryReply reply = watched(
        session,
        [&] {
            BoundaryReply r = boundaryCall(session, model, mesh, analysis, step);
            if (r.code == QAC_SUCCESS)
                readable = qacReadBoundaryMesh(r.bytes, r.size, &parsed) == QAC_SUCCESS;
            return r;
        },
        std::move(progress));
    check(reply.code, reply.errorText);
    // Bytes that are not a boundary mesh: refused as the host package does.
    if (!readable) raise(QAC_UNKNOWN_ERROR, "Error parsing the binary mesh data.");
    const auto nv = static_cast<py::ssize_t>(parsed.numVertices);
    const auto nf = static_cast<py::ssize_t>(parsed.numTriangles);
    const size_t idBytes = ArrayBlock::rounded(size_t(nv) * sizeof(int64_t));
    const size_t coordBytes = ArrayBlock::rounded(size_t(nv) * 3 * sizeof(double));
    auto [data, owner] = ArrayBlock::make(idBytes + coordBytes + size_t(nf) * 3 * sizeof(int64_t));
    auto* idsOut = reinterpret_cast<int64_t*>(data);
    auto* coordsOut = reinterpret_cast<double*>(data + idBytes);
    auto* trianglesOut = reinterpret_cast<int64_t*>(data + idBytes + coordBytes);
    {
        py::gil_scoped_release release;
        qacCopyBoundaryMesh(&parsed, idsOut, coordsOut, trianglesOut);
    }
    py::array_t<int64_t> ids({nv}, idsOut, owner);
    py::array_t<double> coords({nv, py::ssize_t(3)}, coordsOut, owner);
    py::array_t<int64_t> triangles({nf, py::ssize_t(3)}, trianglesOut, owner);
    return py::make_tuple(ids, coords, triangles);
}

// The bare C call without any conversion: the baseline of the benchmark.
size_t boundaryByteCount(QAC_SessionID session, const std::string& model, const std::string& mesh)
{
    BoundaryReply reply;
    {
        py::gil_scoped_release release;
        reply = boundaryCall(session, model, mesh, "", 0.0);
    }
    check(reply.code, reply.errorText);
    return reply.size;
}

int32_t startTestServer(int port)
{
    py::gil_scoped_release release;
    return qacStartTestServer(port);
}

}  // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "Access-library calls; use the hox_quintorb package, not this module.";
    g_mainThread =
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.def("login", &login);
    m.def("cancel", &cancel);
    m.def("log_to_python", &logTo);
    m.def("version", &version);
    m.def("logout", &logout);
    m.def("error_message", &errorMessage);
    m.def("status", &statusCall<qacGetStatusDB>);
    m.def("stop", &statusCall<qacStopQuintorb>);
    m.def("list_models", &listModels);
    m.def("open_model", &openModel);
    m.def("close_model", &closeModel);
    m.def("list_meshes", &listMeshes);
    m.def("list_analyses", &listAnalyses);
    m.def("list_results", &listResults);
    m.def("time_steps", &timeSteps);
    m.def("draw_data", &drawData, py::arg("session"), py::arg("model"), py::arg("analysis"),
          py::arg("step"), py::arg("mesh"), py::arg("progress") = py::none());
    m.def("values_at_vertices", &valuesAtVertices, py::arg("session"), py::arg("model"),
          py::arg("result"), py::arg("analysis"), py::arg("ids"), py::arg("step"),
          py::arg("progress") = py::none());
    m.def("bounding_box", &boundingBox);
    m.def("discrete_to_continuum", &discreteToContinuum);
    m.def("boundary", &boundary, py::arg("session"), py::arg("model"), py::arg("mesh"),
          py::arg("analysis"), py::arg("step"), py::arg("progress") = py::none());
    m.def("boundary_byte_count", &boundaryByteCount);
    m.def("start_test_server", &startTestServer);
}
