// Login, logout and the model queries.
#include <stdexcept>

#include "AccessLibCommon.h"
#include "QueryDocument.h"

using namespace Quintorb;

extern "C" {

// The client enters the session table only after a successful login, because its key, the session
// ID, arrives with the reply. After any other result the last reference goes here and the client
// is destroyed.
QAC_Result qacUserLogin(const char* url, const char* name, const char* password,
                        QAC_SessionID* sessionID)
{
    if (sessionID == nullptr) return QAC_INVALID_QUERY_PARAMETERS;
    AutoTimer timer = traceTimer(__func__);
    return guarded([&] {
        auto client = std::make_shared<Client>();
        if (url == nullptr || name == nullptr || password == nullptr)
            throw std::invalid_argument("login text missing");
        // UserLogin writes *sessionID whenever a reply arrives, even one that carries a failure
        // code; a bad URL or a failed call leaves it untouched.
        QAC_Result code = client->UserLogin(url, name, password, *sessionID);
        // A session ID the Query Manager hands out again replaces the old entry.
        if (code == QAC_SUCCESS) storeClient(*sessionID, std::move(client));
        return code;
    });
}

QAC_Result qacUserLogout(QAC_SessionID sessionID)
{
    return sessionCall(
        __func__, sessionID, [] { return true; },
        [&](Client& client) {
            // Logout runs unwatched, so qacCancel cannot interrupt it. After a failure the client
            // stays in the table and the caller can try again.
            QAC_Result code = client.UserLogout(sessionID);
            // Still under the call lock: a call waiting for it finds the
            // session gone.
            if (code == QAC_SUCCESS) eraseClient(sessionID, client);
            return code;
        });
}

QAC_Result qacCancel(QAC_SessionID sessionID)
{
    // No call lock: the call in progress holds it.
    std::shared_ptr<Client> client = findClient(sessionID);
    if (!client) return QAC_INVALID_SESSION_ID;
    // The shared pointer keeps the client alive even if a logout on another thread erases its
    // entry meanwhile. With no query running, the cancel stays set and ends the next one with
    // QAC_CALL_CANCELLED.
    client->cancel();
    return QAC_SUCCESS;
}

// A null handler turns the reports off. The client keeps `user` as a bare pointer, so it must stay
// valid until another handler replaces it or the session ends.
QAC_Result qacSetProgressHandler(QAC_SessionID sessionID, QAC_ProgressHandler handler, void* user)
{
    // Under the call lock: a call in progress keeps the handler it started with.
    const bool known =
        withSession(sessionID, [&](Client& client) { client.setProgressHandler(handler, user); });
    return known ? QAC_SUCCESS : QAC_INVALID_SESSION_ID;
}

QAC_Result qacGetListOfModels(QAC_SessionID sessionID, const char* group_qualifier,
                              const char* name_pattern, const char** result_status,
                              const char** result_list_of_models)
{
    // Checking and building are separate lambdas, so that null arguments can be refused before the
    // document is written from them.
    return textQuery(
        __func__, sessionID,
        [&] { return group_qualifier && name_pattern && result_status && result_list_of_models; },
        [&] {
            return writeQueryDocument("GetListOfModels", {group_qualifier, name_pattern});
        },
        result_status, result_list_of_models);
}

// The model ID comes back as text, the form in which qacCloseModel takes it.
QAC_Result qacOpenModel(QAC_SessionID sessionID, const char* unique_model_name,
                        const char* requested_access, const char** result_status,
                        const char** result_modelID)
{
    return textQuery(
        __func__, sessionID,
        [&] { return unique_model_name && requested_access && result_status && result_modelID; },
        [&] {
            return writeQueryDocument("OpenModel", {unique_model_name, requested_access});
        },
        result_status, result_modelID);
}

QAC_Result qacCloseModel(QAC_SessionID sessionID, const char* modelID, const char** result_status)
{
    return sessionCall(
        __func__, sessionID, [&] { return modelID && result_status; },
        [&](Client& client) {
            std::string document = writeQueryDocument("CloseModel", {modelID});
            // Closing yields nothing but a status, so the reply's payload is ignored and the
            // status is a constant.
            return sendQuery(client, sessionID, document, result_status, [&](const MappedBytes&) {
                *result_status = kStatusOk;
                return true;
            });
        });
}

}  // extern "C"
