# A short walk through quintorb_qm serving real results: the models of the
# store, the steps of the LIGGGHTS settling run, and its particles at the
# first and the last step. Stops the server at the end.
#
#   tclsh store_walkthrough.tcl host port user password
package require hox_quintorb

if {[llength $argv] != 4} {
    puts stderr "usage: tclsh store_walkthrough.tcl host port user password"
    exit 2
}
lassign $argv host port user password

proc show {label value} {
    puts [format "  %-20s %s" $label $value]
}

set session [hox_quintorb UserLogin $host $port $user $password]
show "status" [hox_quintorb GetStatusDB $session]
foreach line [split [hox_quintorb GetListOfModels $session "" "*"] \n] {
    if {[regexp {^Name: (.*)$} $line -> name]} {
        show "model" $name
    }
}
set modelID [hox_quintorb OpenModel $session settling read]
# The run's own analysis comes first; analyses derived from it follow.
set analysis [lindex [split [hox_quintorb GetListOfAnalyses $session $modelID] \n] 0]
set steps [hox_quintorb GetListOfSteps $session $modelID $analysis]
show "steps of $analysis" $steps
foreach step [list [lindex $steps 0] [lindex $steps end]] {
    lassign [hox_quintorb GetMeshDrawData $session $modelID $analysis $step Particles] \
        ids coordinates sphereIDs sphereNodes radii
    set top 0.0
    foreach {x y z} $coordinates {
        set top [expr {max($top, $z)}]
    }
    show "step $step" [format "%d particles, radius %g m, the highest at z = %.4f m" \
        [llength $ids] [lindex $radii 0] $top]
}
hox_quintorb CloseModel $session $modelID
show "stopped" [hox_quintorb StopQuintorb $session]
