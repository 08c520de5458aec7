// The library as a whole: its version and where its log lines go.
#include "AccessLib.h"
#include "Crono.h"

extern "C" {

QAC_Result qacGetVersion(const char** version)
{
    if (!version) return QAC_INVALID_QUERY_PARAMETERS;
    *version = QUINTORB_VERSION;
    return QAC_SUCCESS;
}

QAC_Result qacSetLogHandler(QAC_LogHandler handler, void* user)
{
    Quintorb::setLogHandler(handler, user);
    return QAC_SUCCESS;
}

}  // extern "C"
