// Package entry and dispatch of the hox_quintorb command.
#include <string>

#include "quintorb_queries.h"

namespace {

// The position of a name is its dispatch code; the order is also the order of
// the usage text.
const char* const hox_quintorb_options[] = {"UserLogin",
                                            "UserLogout",
                                            "GetStatusDB",
                                            "StopQuintorb",
                                            "GetListOfModels",
                                            "OpenModel",
                                            "CloseModel",
                                            "GetListOfMeshes",
                                            "GetListOfAnalyses",
                                            "GetListOfSteps",
                                            "GetListOfResults",
                                            "GetBoundingBox",
                                            "GetResultFromVerticesID",
                                            "GetBoundaryOfAMesh",
                                            "GetMeshDrawData",
                                            "GetDiscrete2ContinuumOfAModel",
                                            nullptr};

typedef int (*Handler)(Tcl_Interp*, int, Tcl_Obj* const[]);

const Handler handlers[] = {do_user_login,
                            do_user_logout,
                            do_get_status_db,
                            do_stop_quintorb,
                            do_get_list_of_models,
                            do_open_model,
                            do_close_model,
                            do_get_list_of_meshes,
                            do_get_list_of_analyses,
                            do_get_list_of_steps,
                            do_get_list_of_results,
                            do_get_bounding_box,
                            do_get_result_from_vertices_id,
                            do_get_boundary_mesh,
                            do_get_mesh_draw_data,
                            do_get_discrete2continuum};

static_assert(sizeof handlers / sizeof handlers[0] + 1 ==
                  sizeof hox_quintorb_options / sizeof hox_quintorb_options[0],
              "one handler per subcommand");

// "UserLogin | UserLogout | ... ?parameters?", made from the table.
std::string usageText()
{
    std::string text;
    for (const char* const* name = hox_quintorb_options; *name; ++name) {
        if (name != hox_quintorb_options) text += " | ";
        text += *name;
    }
    return text + " ?parameters?";
}

// ASCII only, whatever the locale.
bool isHelpWord(const char* word)
{
    const char* help = "help";
    for (; *help; ++help, ++word) {
        char c = *word;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *help) return false;
    }
    return *word == '\0';
}

int hox_quintorb_cb(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[])
{
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, usageText().c_str());
        return TCL_ERROR;
    }
    if (isHelpWord(Tcl_GetString(objv[1]))) {
        Tcl_AppendResult(interp, Tcl_GetString(objv[0]), " ", usageText().c_str(), nullptr);
        return TCL_OK;
    }
    int code = 0;
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], hox_quintorb_options, sizeof(char*), "option", 0,
                                  &code) != TCL_OK)
        return TCL_ERROR;
    return handlers[code](interp, objc, objv);
}

}  // namespace

extern "C" QAC_EXPORT int Hox_quintorb_Init(Tcl_Interp* interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "hox_quintorb", hox_quintorb_cb, nullptr, nullptr);
    return Tcl_PkgProvideEx(interp, "hox_quintorb", "0.0.8", nullptr);
}
