# Loopback ports for the Tcl tests, the soak and the shell tests. Sourced, it
# defines loopback::freePort and loopback::waitForListener; run as a script,
# it prints a free port.

namespace eval loopback {
    namespace export freePort waitForListener
}

# A loopback port nobody listens on right now (the kernel picks it for a
# listener that is closed again).
proc loopback::freePort {} {
    set listener [socket -server {apply {args {}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $listener -sockname] 2]
    close $listener
    return $port
}

# Returns once something accepts connections on `port`; an error after about
# ten seconds.
proc loopback::waitForListener {port} {
    for {set try 0} {$try < 400} {incr try} {
        if {![catch {socket 127.0.0.1 $port} probe]} {
            close $probe
            return
        }
        after 25
    }
    error "nothing listens on port $port"
}

if {[info exists ::argv0] && [file normalize $::argv0] eq [file normalize [info script]]} {
    puts [loopback::freePort]
}
