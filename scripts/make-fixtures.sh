#!/usr/bin/env bash
# Regenerates the real-data fixtures of tests/fixtures/ with Debian's own
# simulation packages (never needed by the build or the tests):
#   liggghts/   a LIGGGHTS settling run: 2,000 spheres falling into a box,
#               text dumps and VTK POLYDATA dumps of a few steps
#   cavity/     OpenFOAM's lid-driven cavity tutorial, exported with foamToVTK
# Needs: apt-get install liggghts openfoam openfoam-examples
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/tests/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in liggghts blockMesh icoFoam foamToVTK; do
  command -v "$tool" >/dev/null || { echo "$tool missing: apt-get install liggghts openfoam" >&2; exit 1; }
done

# ---- LIGGGHTS: settling of 2,000 glass beads (r = 2.5 mm) in a 10 cm box.
mkdir -p "$work/liggghts/post"
cat > "$work/liggghts/in.settle" <<'IN'
atom_style granular
atom_modify map array
boundary f f f
newton off
communicate single vel yes
units si
region domain block -0.05 0.05 -0.05 0.05 0.0 0.2 units box
create_box 1 domain
neighbor 0.002 bin
neigh_modify delay 0
fix m1 all property/global youngsModulus peratomtype 5.e6
fix m2 all property/global poissonsRatio peratomtype 0.45
fix m3 all property/global coefficientRestitution peratomtypepair 1 0.3
fix m4 all property/global coefficientFriction peratomtypepair 1 0.5
pair_style gran model hertz tangential history
pair_coeff * *
timestep 0.00001
fix gravi all gravity 9.81 vector 0.0 0.0 -1.0
fix floor all wall/gran model hertz tangential history primitive type 1 zplane 0.0
fix sidex1 all wall/gran model hertz tangential history primitive type 1 xplane -0.05
fix sidex2 all wall/gran model hertz tangential history primitive type 1 xplane 0.05
fix sidey1 all wall/gran model hertz tangential history primitive type 1 yplane -0.05
fix sidey2 all wall/gran model hertz tangential history primitive type 1 yplane 0.05
fix pts1 all particletemplate/sphere 15485863 atom_type 1 density constant 2500 radius constant 0.0025
fix pdd1 all particledistribution/discrete 32452843 1 pts1 1.0
region fill block -0.045 0.045 -0.045 0.045 0.01 0.19 units box
fix ins all insert/pack seed 32452867 distributiontemplate pdd1 insert_every once overlapcheck yes all_in yes particles_in_region 2000 region fill
fix integr all nve/sphere
thermo_style custom step atoms ke
thermo 5000
run 1
dump text all custom 4500 post/settle_*.dump id type x y z vx vy vz radius
dump_modify text format "%d %d %.6g %.6g %.6g %.4g %.4g %.4g %.4g"
dump vtk all custom/vtk 9000 post/settle_*.vtk id type x y z vx vy vz radius
run 18000 upto
IN
(cd "$work/liggghts" && liggghts -in in.settle -log log.liggghts -echo none >/dev/null)
rm -rf "$out/liggghts"
mkdir -p "$out/liggghts"
cp "$work/liggghts/in.settle" "$work"/liggghts/post/settle_*.dump "$work"/liggghts/post/settle_[0-9]*.vtk \
   "$out/liggghts/"

# ---- OpenFOAM: the cavity tutorial as shipped, run and exported to VTK.
cp -r /usr/share/doc/openfoam-examples/examples/incompressible/icoFoam/cavity/cavity "$work/"
# The tools find their configuration through the environment this sets.
set +u
# shellcheck disable=SC1091
source /usr/share/openfoam/etc/bashrc >/dev/null 2>&1
set -u
(cd "$work/cavity" && blockMesh >log.blockMesh && icoFoam >log.icoFoam && foamToVTK >log.foamToVTK)
# The internal field of each written time (the boundary patches are left out).
rm -rf "$out/cavity"
for d in "$work"/cavity/VTK/cavity_*/; do
  t=$(basename "$d")
  mkdir -p "$out/cavity/$t"
  cp "$d/internal.vtu" "$out/cavity/$t/"
done
{
  echo "Made by scripts/make-fixtures.sh on $(date -u +%Y-%m-%d) with Debian's:"
  dpkg-query -W -f='  ${Package} ${Version}\n' liggghts openfoam openfoam-examples
} > "$out/PROVENANCE"
du -sh "$out"
