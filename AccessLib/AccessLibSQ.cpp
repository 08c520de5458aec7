// Login, logout and the model queries.
#include <stdexcept>

#include "AccessLibCommon.h"
#include "QueryDocument.h"

using namespace Quintorb;

extern "C" {

QAC_Result qacUserLogin(const char* url, const char* name, const char* password,
                        QAC_SessionID* sessionID)
{
    if (sessionID == nullptr) return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        auto client = std::make_shared<Client>();
        // A std::string must not be built from a null pointer, so this check has to come before
        // UserLogin converts the texts. The exception ends in the guard: a null text gives
        // QAC_UNKNOWN_ERROR, whereas a null sessionID gives QAC_INVALID_QUERY_PARAMETERS above.
        if (url == nullptr || name == nullptr || password == nullptr)
            throw std::invalid_argument("login text missing");
        // UserLogin fills *sessionID, which is the map key, so the entry can be made only
        // afterwards. After a failed login nothing is stored and the new Client is destroyed when
        // the lambda returns.
        QAC_Result code = client->UserLogin(url, name, password, *sessionID);
        // A session ID the Query Manager hands out again replaces the old entry.
        if (code == QAC_SUCCESS) g_clients[*sessionID] = client;
        return code;
    });
}

QAC_Result qacUserLogout(QAC_SessionID sessionID)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    QAC_TRACE_CALL();
    return guarded([&] {
        QAC_Result code = client->UserLogout(sessionID);
        // Erasing drops the map's shared pointer, and with it the Client and the replies that
        // earlier calls handed out in place; client must not be used after this line. A refused
        // logout keeps the entry, so the session can still be found and logout tried again.
        if (code == QAC_SUCCESS) g_clients.erase(sessionID);
        return code;
    });
}

QAC_Result qacGetListOfModels(QAC_SessionID sessionID, const char* group_qualifier,
                              const char* name_pattern, const char** result_status,
                              const char** result_list_of_models)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!group_qualifier || !name_pattern || !result_status || !result_list_of_models)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        std::string document = QueryDocument("GetListOfModels", 11)
                                   .text("groupQualifier", 1, group_qualifier)
                                   .text("namePattern", 4, name_pattern)
                                   .finish();
        // On any code but QAC_SUCCESS the lambda is not run: *result_status gets the failure text
        // and *result_list_of_models is left unwritten.
        return sendQuery(*client, sessionID, document, result_status, [&](const std::string& d) {
            *result_list_of_models = d.c_str();
            *result_status = kStatusOk;
            return true;
        });
    });
}

QAC_Result qacOpenModel(QAC_SessionID sessionID, const char* unique_model_name,
                        const char* requested_access, const char** result_status,
                        const char** result_modelID)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!unique_model_name || !requested_access || !result_status || !result_modelID)
        return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        std::string document = QueryDocument("OpenModel", 12)
                                   .text("uniqueName", 6, unique_model_name)
                                   .text("requestedAccess", 1, requested_access)
                                   .finish();
        // The model ID lies in the session's reply storage. A caller that wants to pass it to
        // later calls must copy it before the next query on this session, whose reply takes its
        // place.
        return sendQuery(*client, sessionID, document, result_status, [&](const std::string& d) {
            *result_modelID = d.c_str();
            *result_status = kStatusOk;
            return true;
        });
    });
}

QAC_Result qacCloseModel(QAC_SessionID sessionID, const char* modelID, const char** result_status)
{
    Client* client = findClient(sessionID);
    if (client == nullptr) return QAC_INVALID_SESSION_ID;
    if (!modelID || !result_status) return QAC_INVALID_QUERY_PARAMETERS;
    QAC_TRACE_CALL();
    return guarded([&] {
        std::string document = QueryDocument("CloseModel", 12).text("modelID", 4, modelID).finish();
        // The reply bytes are ignored: the code alone decides, and on QAC_SUCCESS the caller sees
        // "Ok" whatever text came back.
        return sendQuery(*client, sessionID, document, result_status, [&](const std::string&) {
            *result_status = kStatusOk;
            return true;
        });
    });
}

}  // extern "C"
