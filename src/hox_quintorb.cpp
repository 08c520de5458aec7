// Package entry and dispatch of the hox_quintorb command.
#include <climits>
#include <string>

#include "quintorb_queries.h"

namespace {

// One row per subcommand. The position of a row is its dispatch code; the
// order is also the order of the usage text.
struct Subcommand {
    const char* name;  // first: Tcl_GetIndexFromObjStruct reads each row through it
    Handler handler;
    // Words of the whole command line, the command and the subcommand words
    // included; any count outside them is answered with the usage alone.
    int minWords;
    int maxWords;
    // The message of a wrong word count, and the line that follows a word's
    // own conversion message when it does not convert.
    const char* usage;
};

constexpr int kAnyWords = INT_MAX;

const Subcommand kSubcommands[] = {
    {"UserLogin", do_user_login, 6, 6,
     "Wrong parameters: UserLogin hostname port username password"},
    {"UserLogout", do_user_logout, 3, 3, "Wrong parameters: UserLogout sessionID"},
    {"GetStatusDB", do_get_status_db, 3, 3, "Wrong parameters: GetStatusDB sessionID"},
    {"StopQuintorb", do_stop_quintorb, 3, 3, "Wrong parameters: StopQuintorb sessionID"},
    {"GetListOfModels", do_get_list_of_models, 5, 5,
     "Wrong parameters: GetListOfModels sessionID GroupQualifier NamePattern"},
    {"OpenModel", do_open_model, 5, 5,
     "Wrong parameters: OpenModel sessionID UniqueModelName RequestedAccess"},
    {"CloseModel", do_close_model, 4, 4, "Wrong parameters: CloseModel sessionID modelID"},
    // The analysis and step words count only as a complete pair.
    {"GetListOfMeshes", do_get_list_of_meshes, 4, kAnyWords,
     "Wrong parameters: GetListOfMeshes sessionID modelID [ analysisName step_value]"},
    {"GetListOfAnalyses", do_get_list_of_analyses, 4, 4,
     "Wrong parameters: GetListOfAnalyses sessionID modelID"},
    {"GetListOfSteps", do_get_list_of_steps, 5, 5,
     "Wrong parameters: GetListOfSteps sessionID modelID analysisName"},
    {"GetListOfResults", do_get_list_of_results, 6, 6,
     "Wrong parameters: GetListOfResults sessionID modelID analysisName step_value"},
    // Always the whole model: the words after the model ID are not used.
    {"GetBoundingBox", do_get_bounding_box, 4, kAnyWords,
     "Wrong parameters: GetBoundingBox sessionID modelID [ list_of_vertexIDs] [ analysisName "
     "step_options list_of_steps]       ( step_options = all | single | interval | set)"},
    {"GetResultFromVerticesID", do_get_result_from_vertices_id, 10, 10,
     "Wrong number of parameters: GetResultFromVerticesID sessionID modelID resultID resultType "
     "resultNumComponents analysisID lst_vertexIDS timeStep"},
    {"GetBoundaryOfAMesh", do_get_boundary_mesh, 5, kAnyWords,
     "Wrong parameters: GetBoundaryOfAMesh sessionID modelID meshName [ analysisName step_value]"},
    {"GetMeshDrawData", do_get_mesh_draw_data, 7, 7,
     "Wrong parameters: GetMeshDrawData sessionID modelID analysisName step_value mesh_name"},
    {"GetDiscrete2ContinuumOfAModel", do_get_discrete2continuum, 15, kAnyWords,
     "Wrong parameters: GetDiscrete2ContinuumOfAModel sessionID modelID staticMeshHexID "
     "analysisName StepSelectionMode={All,Single or Interval} StepValuesList "
     "CoarseGrainingMethod={Heaviside or Gaussian} CoarseGrainingWidth CoarseGrainingCutOff "
     "doProcessContacts doTemporalAveraging TemporalAvegaringMode={All or TemporalWindow} "
     "DeltaTforTemporalWindow"},
    {nullptr, nullptr, 0, 0, nullptr}};

// "UserLogin | UserLogout | ... ?parameters?", made from the table.
std::string usageText()
{
    std::string text;
    for (const Subcommand* row = kSubcommands; row->name; ++row) {
        if (row != kSubcommands) text += " | ";
        text += row->name;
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
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], kSubcommands, sizeof(Subcommand), "option", 0,
                                  &code) != TCL_OK)
        return TCL_ERROR;
    const Subcommand& row = kSubcommands[code];
    if (objc < row.minWords || objc > row.maxWords) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(row.usage, -1));
        Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
        return TCL_ERROR;
    }
    return row.handler(interp, objc, objv, row.usage);
}

}  // namespace

extern "C" QAC_EXPORT int Hox_quintorb_Init(Tcl_Interp* interp)
{
    if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "hox_quintorb", hox_quintorb_cb, nullptr, nullptr);
    createProgressCommands(interp);
    return Tcl_PkgProvideEx(interp, "hox_quintorb", QUINTORB_VERSION, nullptr);
}
