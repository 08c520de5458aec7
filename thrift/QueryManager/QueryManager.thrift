// Query Manager service: every exchange between the access library and a
// Query Manager is one call of this service (buffered transport, binary
// protocol). Errors travel in `result`, never as declared exceptions.

namespace cpp Quintorb

typedef i64 SessionID

// `result` carries the access library's QAC_Result code; any 32-bit value
// travels unchanged although only these two are named here.
enum Result {
  SUCCESS = 0,
  FAILURE = 1
}

struct UserLogin_Result {
  1: required Result result,
  2: optional SessionID sessionID
}

struct UserLogout_Result {
  1: required Result result
}

struct Query_Result {
  1: required Result result,
  2: optional binary data
}

struct StatusDB_Result {
  1: required Result result,
  2: optional string status
}

struct StopQuintorb_Result {
  1: required Result result,
  2: optional string status
}

service QueryManager {
  UserLogin_Result UserLogin(1: string url, 2: string name, 3: string password),
  UserLogout_Result UserLogout(1: SessionID sessionID),
  Query_Result Query(1: SessionID sessionID, 2: string query),
  StatusDB_Result GetStatusDB(1: SessionID sessionID),
  StopQuintorb_Result StopQuintorb(1: SessionID sessionID)
}
