# A walk through the hox_quintorb package: log in to a Query Manager, browse
# what it stores for a model, fetch geometry and result values, save the
# boundary of a mesh as a VTK file, and stop the Query Manager.
#
#   tclsh walkthrough.tcl host port user password outputDir ?libraryLog?
#
# `make demo` runs it against the demo Query Manager (scripts/demo.sh). The
# package must be on the Tcl path: TCLLIBPATH=<build dir>. `libraryLog` is
# only named in the report: it is where the caller sent standard error, on
# which the access library logs every call.
package require hox_quintorb

if {[llength $argv] < 5} {
    puts stderr "usage: tclsh walkthrough.tcl host port user password outputDir ?libraryLog?"
    exit 2
}
lassign $argv host port user password outputDir libraryLog

# ---- Report helpers ------------------------------------------------------------

proc section {title} {
    puts "\n$title"
}

proc show {label value} {
    puts [format "  %-20s %s" $label $value]
}

# The listing replies are "Label: value" lines: a count ("NumberOfModels: 2"),
# then one record per item, each starting with its "Name:" line.
proc records {text} {
    set records {}
    foreach line [split $text \n] {
        if {![regexp {^(\w+): ?(.*)$} $line -> label value]} continue
        if {$label eq "Name"} {
            lappend records [dict create]
        }
        if {[llength $records] > 0} {
            lset records end [dict replace [lindex $records end] $label $value]
        }
    }
    return $records
}

# Legacy VTK polydata: the points in file order, the triangles as indices of
# those points (the mesh gives vertex IDs), and the IDs as point data.
proc writeVtk {path title ids coordinates nodes} {
    set indexOf [dict create]
    set index 0
    foreach id $ids {
        dict set indexOf $id $index
        incr index
    }
    set numPoints [llength $ids]
    set numTriangles [expr {[llength $nodes] / 3}]
    set out [open $path w]
    puts $out "# vtk DataFile Version 3.0"
    puts $out $title
    puts $out "ASCII"
    puts $out "DATASET POLYDATA"
    puts $out "POINTS $numPoints double"
    foreach {x y z} $coordinates {
        puts $out "$x $y $z"
    }
    puts $out "POLYGONS $numTriangles [expr {4 * $numTriangles}]"
    foreach {a b c} $nodes {
        puts $out "3 [dict get $indexOf $a] [dict get $indexOf $b] [dict get $indexOf $c]"
    }
    puts $out "POINT_DATA $numPoints"
    puts $out "SCALARS vertexID long 1"
    puts $out "LOOKUP_TABLE default"
    foreach id $ids {
        puts $out $id
    }
    close $out
}

# ---- The walk ------------------------------------------------------------------

puts "hox_quintorb [package present hox_quintorb]: a walk through a Query Manager at $host:$port"
if {$libraryLog ne ""} {
    puts "The access library logs every call to standard error, here: $libraryLog"
}

section "Session"
set session [hox_quintorb UserLogin $host $port $user $password]
show "logged in as" $user
show "session ID" $session
show "status" [hox_quintorb GetStatusDB $session]

section "Models"
set models [records [hox_quintorb GetListOfModels $session "" ""]]
foreach model $models {
    puts "  [dict get $model Name]"
    puts "      stored at [dict get $model FullPath]"
}
set modelName [dict get [lindex $models 0] Name]
set modelID [hox_quintorb OpenModel $session $modelName read]
show "opened" "$modelName as model $modelID"

section "Meshes"
set meshes [records [hox_quintorb GetListOfMeshes $session $modelID]]
foreach mesh $meshes {
    dict with mesh {
        show $Name "$ElementType: $NumberOfVertices vertices, $NumberOfElements elements"
    }
}
set meshName [dict get [lindex $meshes 0] Name]

section "Analyses, steps and results"
set analyses [split [string trimright [hox_quintorb GetListOfAnalyses $session $modelID] \n] \n]
show "analyses" [join $analyses ", "]
set analysis [lindex $analyses 0]
set steps [hox_quintorb GetListOfSteps $session $modelID $analysis]
show "steps of $analysis" $steps
set step [lindex $steps 1]
set results [records [hox_quintorb GetListOfResults $session $modelID $analysis $step]]
foreach result $results {
    dict with result {
        show $Name "$ResultType, $NumberOfComponents component(s), units $Units"
    }
}

section "Geometry"
lassign [hox_quintorb GetBoundingBox $session $modelID] x0 y0 z0 x1 y1 z1
show "bounding box" "from ($x0, $y0, $z0) to ($x1, $y1, $z1)"

lassign [hox_quintorb GetBoundaryOfAMesh $session $modelID $meshName] vertices nodes
lassign $vertices ids coordinates
show "boundary of $meshName" "[llength $ids] vertices, [expr {[llength $nodes] / 3}] triangles"
file mkdir $outputDir
set vtkFile [file join $outputDir boundary.vtk]
writeVtk $vtkFile "Boundary of mesh $meshName of $modelName" $ids $coordinates $nodes
show "saved as" "[file normalize $vtkFile] (legacy VTK, opens in ParaView)"

# Draw data arrives as five numeric arrays for drawing spheres: vertex IDs,
# centres (x y z each), sphere IDs, sphere nodes and radii.
set drawArrays [hox_quintorb GetMeshDrawData $session $modelID $analysis $step $meshName]
show "draw data" "[llength [lindex $drawArrays 0]] sphere records, array lengths\
    [lmap array $drawArrays {llength $array}]"

section "Values at vertices"
# A result with more than one component, if there is one.
set chosen [lindex $results 0]
foreach result $results {
    if {[dict get $result NumberOfComponents] > 1} {
        set chosen $result
        break
    }
}
dict with chosen {
    lassign [hox_quintorb GetResultFromVerticesID $session $modelID $Name $ResultType \
                 $NumberOfComponents $analysis {6 7} $step] answeredIDs values
    foreach id $answeredIDs value $values {
        show "$Name at vertex $id" $value
    }
}

section "Done"
show "closed model" [hox_quintorb CloseModel $session $modelID]
show "stopped" [hox_quintorb StopQuintorb $session]
