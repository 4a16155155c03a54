#!/usr/bin/env bash
# Runs one JUnit test class in a Java virtual machine of its own, under -Xcheck:jni, in a fresh
# folder holding the fixtures (a JVM cannot change its directory, and the library writes its
# files into the current one), with a machine description and a state folder of its own.
#
#   run-test-class.sh JAVA JUNIT_JAR CLASSPATH LIBRARY_DIR FIXTURES CLASS [PRELOAD]
#
# The machine is fixtures/CLASS.ini when there is one, else fixtures/machine.ini. PRELOAD (the
# sanitizer runtimes) is given to the JVM alone. Any line in which the JVM's JNI checks complain
# fails the test, whatever the tests said.
set -uo pipefail
java=$1 junit=$2 classpath=$3 libdir=$4 fixtures=$5 class=$6 preload=${7:-}

work=$(mktemp -d "${TMPDIR:-/tmp}/keltra-java-$class.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
cp -R "$fixtures"/. "$work"/
machine=$work/$class.ini
[[ -f $machine ]] || machine=$work/machine.ini
mkdir "$work/state"
cd "$work" || exit 1

env=(KELTRA_SIM_MACHINE="$machine" KELTRA_SIM_STATE="$work/state")
if [[ -n $preload ]]; then
  env+=(LD_PRELOAD="$preload"
        ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1)
fi
env "${env[@]}" "$java" -Xcheck:jni -Djava.library.path="$libdir" \
  -jar "$junit" --disable-banner --disable-ansi-colors --details=tree --fail-if-no-tests \
  --class-path "$classpath" --select-class "$class" >"$work/output.txt" 2>&1
status=$?
cat "$work/output.txt"
if grep -E 'WARNING in native method|WARNING: JNI local refs|FATAL ERROR' "$work/output.txt" >/dev/null; then
  echo "run-test-class.sh: the JVM's JNI checks complained (lines above)"
  exit 1
fi
exit $status
