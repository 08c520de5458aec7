# Shared by the Tcl test files: the package, a demo Query Manager and a
# scripted peer started on free loopback ports, binary builders for replies,
# and a table runner.
package require tcltest 2.5
namespace import ::tcltest::*
package require hox_quintorb

# Files made by a test file go to a directory of its own: ctest runs the
# files side by side.
configure -tmpdir [file join [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}] \
                       quintorb-[file rootname [file tail $::argv0]]-[pid]]

source [file join [file dirname [info script]] .. support loopback.tcl]

namespace eval quintorb {
    namespace import ::loopback::freePort ::loopback::waitForListener
    variable buildDir $::env(QUINTORB_BUILD_DIR)
    variable processes {}
    variable peerDir {}
}

# Starts the demo Query Manager accepting one account; returns its port.
proc quintorb::startDemoServer {user password} {
    variable buildDir
    variable processes
    set port [freePort]
    set accounts [makeFile "$user:$password" demo_accounts.txt]
    set log [makeFile {} demo_server.log]
    set server [open |[list [file join $buildDir quintorb_demo_server] \
                           --port $port --accounts $accounts 2> $log] r]
    lappend processes $server
    waitForListener $port
    return $port
}

# Starts the scripted peer answering from a fresh directory; returns its port.
proc quintorb::startPeer {} {
    variable processes
    variable peerDir
    set peerDir [makeDirectory peer]
    set peer [open |[list $::env(QUINTORB_SCRIPTED_PEER) $peerDir 2>@ stderr] r+]
    lappend processes $peer
    return [gets $peer]
}

# Starts the fault peer (built beside the scripted peer) on `port`, or on a
# free one; returns its port. quintorb::tellFaultPeer gives it commands.
proc quintorb::startFaultPeer {{port {}}} {
    variable processes
    variable faultPeer
    set program [file join [file dirname $::env(QUINTORB_SCRIPTED_PEER)] quintorb_fault_peer]
    set faultPeer [open |[list $program {*}$port 2>@ stderr] r+]
    lappend processes $faultPeer
    return [gets $faultPeer]
}

# One command to the fault peer; returns once it is in force.
proc quintorb::tellFaultPeer {command} {
    variable faultPeer
    puts $faultPeer $command
    flush $faultPeer
    set answer [gets $faultPeer]
    if {$answer ne "ok"} {
        error "fault peer: $answer"
    }
}

# Kills the fault peer at once; its port then refuses connections.
proc quintorb::killFaultPeer {} {
    variable processes
    variable faultPeer
    exec kill -9 {*}[pid $faultPeer]
    catch {close $faultPeer}
    set processes [lsearch -all -inline -exact -not $processes $faultPeer]
}

# The peer answers the query `name` with `bytes` and result `code`.
proc quintorb::answer {name bytes {code 0}} {
    variable peerDir
    set out [open [file join $peerDir $name.reply] wb]
    puts -nonewline $out $bytes
    close $out
    set out [open [file join $peerDir $name.code] w]
    puts -nonewline $out $code
    close $out
}

# The last query document of that name the peer received.
proc quintorb::sentQuery {name} {
    variable peerDir
    set in [open [file join $peerDir $name.query] rb]
    set document [read $in]
    close $in
    return $document
}

# Imports files into the store `store` with quintorb_import and `args`.
proc quintorb::import {store args} {
    variable buildDir
    # The importer is plain Python: the sanitizer runtimes preloaded into
    # tclsh in a sanitizer build are not for it.
    exec timeout 120 env -u LD_PRELOAD [file join $buildDir quintorb_import] \
        --store $store {*}$args 2>@1
}

# Starts quintorb_qm on `store` with the accounts file `accounts`, its log to
# `log`, on a port it chooses; returns {channel port}.
proc quintorb::startStoreServer {store accounts log} {
    variable buildDir
    variable processes
    set server [open |[list [file join $buildDir quintorb_qm] --store $store \
                           --accounts $accounts --port 0 2> $log] r]
    lappend processes $server
    if {![regexp {^Listening on 127\.0\.0\.1 port ([0-9]+)$} [firstLine $server] -> port]} {
        error "quintorb_qm did not tell its port"
    }
    list $server $port
}

# The first line of `channel`, waiting at most ten seconds for it.
proc quintorb::firstLine {channel} {
    fconfigure $channel -blocking 0
    for {set try 0} {$try < 400} {incr try} {
        if {[gets $channel line] >= 0} {
            return $line
        }
        if {[eof $channel]} break
        after 25
    }
    error "no first line"
}

# Lets every started process end: the peer when its input closes, the demo
# server after its StopQuintorb. One that is still running after `patience`
# polls is killed.
proc quintorb::endProcesses {{patience 200}} {
    variable processes
    foreach process $processes {
        catch {chan close $process write}
        fconfigure $process -blocking 0
        for {set try 0} {$try < $patience} {incr try} {
            read $process
            if {[eof $process]} break
            after 25
        }
        if {![eof $process]} {
            catch {exec kill {*}[pid $process]}
        }
        fconfigure $process -blocking 1
        catch {close $process}
    }
    set processes {}
}

# ---- Replies in the binary layouts (little-endian) ---------------------------

# Draw data whose vertex definitions block holds `records`, the only block.
proc quintorb::drawData {records} {
    set sizes [lrepeat 10 0]
    lset sizes 2 [string length $records]
    return [binary format a8iiw10 Quintorb 100 0 $sizes]$records
}

proc quintorb::sphere {x y z radius id} {
    return [binary format qqqqw $x $y $z $radius $id]
}

# Vertex results: counts, IDs, then the values vertex by vertex.
proc quintorb::vertexResults {ids perVertex values} {
    return [binary format www*q* [llength $ids] $perVertex $ids $values]
}

# Boundary mesh of vertices {id x y z ...} and triangles {a b c ...}.
proc quintorb::boundaryMesh {vertices triangles} {
    set nv [expr {[llength $vertices] / 4}]
    set nf [expr {[llength $triangles] / 3}]
    set bytes "NumberOfVertices: $nv\nNumberOfFaces: $nf\n"
    foreach {id x y z} $vertices {
        append bytes [binary format wqqq $id $x $y $z]
    }
    foreach {a b c} $triangles {
        append bytes [binary format iwww 3 $a $b $c]
    }
    return $bytes
}

# ---- Tables -------------------------------------------------------------------

# One test per row of `cases`: {words code result}, where `words` follow the
# command name and `result` is matched exactly.
proc quintorb::table {name cases} {
    foreach {words code expected} $cases {
        test $name-[incr row] "hox_quintorb $words" -body {
            list [catch {hox_quintorb {*}$words} result] $result
        } -result [list $code $expected]
    }
}

# Runs a test file's setup at global level; if it fails, no started process
# outlives the file.
proc quintorb::setup {script} {
    if {[catch {uplevel #0 $script} message]} {
        endProcesses 0
        file delete -force [temporaryDirectory]
        puts stderr "setup failed: $message"
        exit 1
    }
}

# Ends a test file: stops the demo Query Manager through `session`, if given,
# ends the processes and reports failures to ctest.
proc quintorb::finish {{session {}}} {
    if {$session ne ""} {
        catch {hox_quintorb StopQuintorb $session}
    }
    endProcesses
    # cleanupTests resets the counts when it reports them.
    set failed $::tcltest::numTests(Failed)
    cleanupTests
    file delete -force [temporaryDirectory]
    if {$failed > 0} {
        exit 1
    }
}
