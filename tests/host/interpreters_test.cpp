// Several interpreters, each on a thread of its own, using the package at
// the same time, each on its own Query Manager and session.
#undef USE_TCL_STUBS  // this program links Tcl itself; the package uses stubs
#include <gtest/gtest.h>
#include <tcl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedQueryManager.h"

extern "C" int Hox_quintorb_Init(Tcl_Interp* interp);

namespace {

TEST(Interpreters, OnSeveralThreadsAtOnce)
{
    constexpr int kThreads = 3;
    // Sets up the Tcl library once, before other threads create interpreters.
    Tcl_FindExecutable(nullptr);
    std::vector<std::unique_ptr<QuintorbTest::ScriptedServer>> servers;
    for (int i = 0; i < kThreads; ++i) {
        servers.push_back(std::make_unique<QuintorbTest::ScriptedServer>());
        QuintorbTest::Answer login;
        // Session id and reply both depend on i, so an answer from another thread's server would
        // show in the results.
        login.sessionID = 7 + i;
        servers[i]->qm->setLogin(login);
        servers[i]->qm->setQuery(QuintorbTest::reply(0, "models of " + std::to_string(i)));
    }
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. Each thread writes its own
        // slot of the presized results, so no lock is needed.
        threads.emplace_back([&, i] {
            // A Tcl interpreter belongs to the thread that created it, so it is also used and
            // deleted here.
            Tcl_Interp* interp = Tcl_CreateInterp();
            // Twenty rounds append 40 elements, and lsort -unique leaves one of each: thread 0
            // must end with 7 {models of 0}.
            const std::string script =
                "set out {}\n"
                "for {set round 0} {$round < 20} {incr round} {\n"
                "    set sid [hox_quintorb UserLogin 127.0.0.1 " +
                std::to_string(servers[i]->server->port()) +
                " u p]\n"
                "    lappend out $sid [hox_quintorb GetListOfModels $sid g p]\n"
                "    hox_quintorb UserLogout $sid\n"
                "}\n"
                "lsort -unique $out";
            if (Hox_quintorb_Init(interp) != TCL_OK || Tcl_Eval(interp, script.c_str()) != TCL_OK) {
                results[i] = std::string("error: ") + Tcl_GetStringResult(interp);
            } else {
                results[i] = Tcl_GetStringResult(interp);
            }
            Tcl_DeleteInterp(interp);
            Tcl_FinalizeThread();  // the thread's own Tcl data
        });
    }
    // Joining comes first, so the results are complete before they are compared.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(results[i], std::to_string(7 + i) + " {models of " + std::to_string(i) + "}");
}

}  // namespace
