# Soak: many calls through the host package against the demo Query Manager,
# mixing every subcommand with logins, logouts and failing calls. Resident
# memory and open file descriptors at the end must stay near their level after
# the first calls; every call that should succeed must succeed.
#
#   tclsh scripts/soak.tcl ?options?
#     --calls N          calls in all (default 100000)
#     --baseline N       calls before the first measurement (default 1000)
#     --build DIR        build directory: package, demo server (default build)
#     --rss-percent P    allowed growth of resident memory (default 5)
#     --rss-slack-kb K   ... or at least this much (default 4096)
#     --no-rss           compare descriptors only (sanitizer runtimes keep
#                        freed memory in quarantine, so resident size grows)
#     --valgrind         run the calls under valgrind memcheck, which must
#                        report no error and no leak
#
# The calls run in a child tclsh whose standard error (the library logs every
# call there) goes to a file; lines that are not log lines are shown when the
# child fails, so sanitizer and valgrind reports are not lost.

source [file join [file dirname [info script]] .. tests support loopback.tcl]

namespace eval soak {
    namespace import ::loopback::freePort ::loopback::waitForListener
    variable options [dict create calls 100000 baseline 1000 build build rss-percent 5 \
                          rss-slack-kb 4096 no-rss 0 valgrind 0 child 0 port 0]
    variable user soak
    variable password s0ak-pass
}

proc soak::parseArguments {argv} {
    variable options
    while {[llength $argv]} {
        set argv [lassign $argv word]
        set key [string range $word 2 end]
        if {![string match --* $word] || ![dict exists $options $key]} {
            puts stderr "unknown option $word"
            exit 2
        }
        if {$key in {no-rss valgrind child}} {
            dict set options $key 1
        } else {
            set argv [lassign $argv value]
            dict set options $key $value
        }
    }
}

# ---- Child: the calls ------------------------------------------------------------

proc soak::residentKb {} {
    set in [open /proc/self/status]
    set status [read $in]
    close $in
    regexp {VmRSS:\s+(\d+)} $status -> kb
    return $kb
}

proc soak::openDescriptors {} {
    llength [glob -nocomplain -directory /proc/self/fd *]
}

# Each operation is a script run with `sid`, `model` and `port` in scope; it
# returns normally when the call behaved, or raises an error naming what did
# not. Failing calls are expected to fail, with their message.
proc soak::operations {} {
    variable user
    variable password
    set expectError {{script pattern} {
        if {![catch {uplevel 1 $script} message]} {
            error "expected an error from: $script"
        }
        if {![string match $pattern $message]} {
            error "unexpected message from $script: $message"
        }
    }}
    return [list \
        GetStatusDB {hox_quintorb GetStatusDB $sid} \
        GetListOfModels {hox_quintorb GetListOfModels $sid "" ""} \
        OpenModel {hox_quintorb OpenModel $sid DEM_examples/FluidizedBed_small read} \
        CloseModel {hox_quintorb CloseModel $sid $model} \
        GetListOfMeshes {hox_quintorb GetListOfMeshes $sid $model DEM 0.5} \
        GetListOfAnalyses {hox_quintorb GetListOfAnalyses $sid $model} \
        GetListOfSteps {hox_quintorb GetListOfSteps $sid $model DEM} \
        GetListOfResults {hox_quintorb GetListOfResults $sid $model DEM 10000} \
        GetMeshDrawData {
            if {[llength [lindex [hox_quintorb GetMeshDrawData $sid $model DEM 0 Body] 1]] != 12} {
                error "draw data lost its spheres"
            }
        } \
        GetBoundingBox {hox_quintorb GetBoundingBox $sid $model} \
        GetResultFromVerticesID {
            hox_quintorb GetResultFromVerticesID $sid $model Velocity Vector 3 DEM {6 7} 10000
        } \
        GetBoundaryOfAMesh {
            if {[llength [lindex [hox_quintorb GetBoundaryOfAMesh $sid $model Body] 1]] != 96} {
                error "boundary lost its triangles"
            }
        } \
        GetDiscrete2ContinuumOfAModel [list apply $expectError {
            hox_quintorb GetDiscrete2ContinuumOfAModel $sid $model mesh DEM All {} Gaussian \
                0.25 3 1 0 All 0
        } "Invalid/unknown query.*"] \
        LoginLogout [list apply {{user password} {
            upvar 1 port port
            hox_quintorb UserLogout [hox_quintorb UserLogin 127.0.0.1 $port $user $password]
        }} $user $password] \
        RefusedLogin [list apply $expectError {
            hox_quintorb UserLogin 127.0.0.1 $port $user wrong
        } "User not accepted.*"] \
        UnknownSession [list apply $expectError {hox_quintorb GetListOfSteps 1 $model DEM} \
                            "Invalid session ID.*"] \
        WrongWords [list apply $expectError {hox_quintorb GetListOfSteps $sid} \
                        "Wrong parameters*"] \
        Help {hox_quintorb help} \
    ]
}

proc soak::child {} {
    variable options
    variable user
    variable password
    package require hox_quintorb
    set port [dict get $options port]
    set sid [hox_quintorb UserLogin 127.0.0.1 $port $user $password]
    set model [hox_quintorb OpenModel $sid DEM_examples/FluidizedBed_small read]
    set ops [operations]
    set count [expr {[llength $ops] / 2}]
    set calls [dict get $options calls]
    set baseline [dict get $options baseline]
    expr {srand(7)}
    set measured {}
    for {set i 1} {$i <= $calls} {incr i} {
        # Mostly in turn, sometimes at random, so neighbours vary.
        set pick [expr {rand() < 0.25 ? int(rand() * $count) : $i % $count}]
        set name [lindex $ops [expr {2 * $pick}]]
        if {[catch [lindex $ops [expr {2 * $pick + 1}]] message]} {
            puts "FAILED call $i ($name): $message"
            exit 1
        }
        if {$i == $baseline} {
            dict set measured baseline [list [residentKb] [openDescriptors]]
        }
    }
    dict set measured end [list [residentKb] [openDescriptors]]
    hox_quintorb UserLogout $sid
    # The last subcommand: stop the server, with a session of its own.
    hox_quintorb StopQuintorb [hox_quintorb UserLogin 127.0.0.1 $port $user $password]
    puts $measured
}

# ---- Parent: server, child, verdict ---------------------------------------------

# The lines of the child's standard error that are not the library's log.
proc soak::reports {logFile} {
    set in [open $logFile]
    set lines {}
    while {[gets $in line] >= 0} {
        if {![string match {\[Quintorb\]*} $line]} {
            lappend lines $line
        }
    }
    close $in
    return [join [lrange $lines end-60 end] \n]
}

proc soak::parent {} {
    variable options
    variable user
    variable password
    set build [file normalize [dict get $options build]]
    set work [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                  quintorb-soak-[pid]]
    file mkdir $work
    set accounts [file join $work accounts.txt]
    set out [open $accounts w]
    puts $out "$user:$password"
    close $out

    set port [freePort]
    set server [open |[list [file join $build quintorb_demo_server] --port $port \
                           --accounts $accounts 2> /dev/null] r]
    waitForListener $port

    set ::env(TCLLIBPATH) $build
    set command [list [info nameofexecutable] [info script] --child --port $port \
                     --calls [dict get $options calls] --baseline [dict get $options baseline]]
    if {[dict get $options valgrind]} {
        # Tcl frees its own memory at exit only when asked to.
        set ::env(TCL_FINALIZE_ON_EXIT) 1
        set command [list valgrind --quiet --error-exitcode=99 --leak-check=full \
                         --show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect \
                         {*}$command]
    }
    set log [file join $work child.log]
    set start [clock milliseconds]
    set failed [catch {exec {*}$command 2> $log} output]
    set seconds [expr {([clock milliseconds] - $start) / 1000.0}]

    # The child stops the server as its last call; after a failure it is
    # stopped here.
    if {$failed} {
        catch {exec kill {*}[pid $server]}
    }
    catch {close $server}

    if {$failed} {
        puts "soak: the calls failed after $seconds s:\n$output\n[reports $log]"
        file delete -force $work
        exit 1
    }
    file delete -force $work
    set measured [lindex [split [string trim $output] \n] end]
    lassign [dict get $measured baseline] rss0 fds0
    lassign [dict get $measured end] rss1 fds1
    set calls [dict get $options calls]
    puts [format "soak: %d calls in %.1f s; resident %d KB after %d calls, %d KB at the end;\
                  descriptors %d, then %d" $calls $seconds $rss0 [dict get $options baseline] \
              $rss1 $fds0 $fds1]
    set allowed [expr {max($rss0 * [dict get $options rss-percent] / 100.0,
                           [dict get $options rss-slack-kb])}]
    set verdict ok
    if {$fds1 > $fds0} {
        set verdict "descriptors grew"
    } elseif {![dict get $options no-rss] && $rss1 - $rss0 > $allowed} {
        set verdict "resident memory grew by [expr {$rss1 - $rss0}] KB (allowed $allowed KB)"
    }
    if {$verdict ne "ok"} {
        puts "soak: FAILED: $verdict"
        exit 1
    }
    puts "soak: ok"
}

soak::parseArguments $argv
if {[dict get $soak::options child]} {
    soak::child
} else {
    soak::parent
}
