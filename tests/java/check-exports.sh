#!/usr/bin/env bash
# The library shows exactly the exports listed in exports.txt and no other symbol, and
# LANService's getSKUList and set_selected_device are one entry point.
#   check-exports.sh LIBRARY EXPECTED_LIST
set -euo pipefail
library=$1 expected=$2
shown=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if ! diff <(sort "$expected") <(printf '%s\n' "$shown"); then
  echo "check-exports.sh: the exported names differ from $expected (< expected, > shown)"
  exit 1
fi
address() { nm -D --defined-only "$library" | awk -v name="$1" '$3 == name {print $1}'; }
if [[ $(address Java_com_orvane_lumora2_LANService_getSKUList) != \
      $(address Java_com_orvane_lumora2_LANService_set_1selected_1device) ]]; then
  echo "check-exports.sh: LANService getSKUList and set_selected_device are two entry points"
  exit 1
fi
echo "$(wc -l <"$expected") exports, as listed"
