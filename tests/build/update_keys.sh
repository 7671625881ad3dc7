#!/usr/bin/env bash
# The shipped executable carries the shipped update key and never the test key; the test
# executable carries the test key instead.
# usage: update_keys.sh SHIPPED_EXE TESTKEY_EXE SHIPPED_PUB TEST_PUB
set -u
shipped_key=$(base64 -w0 "$3") test_key=$(base64 -w0 "$4")
status=0
check() { # description, expected (yes/no), key, executable
    if grep -q -F -- "$3" "$4"; then found=yes; else found=no; fi
    if [[ $found == "$2" ]]; then echo "ok: $1"; else echo "FAILED: $1"; status=1; fi
}
check "shipped executable has the shipped key" yes "$shipped_key" "$1"
check "shipped executable lacks the test key" no "$test_key" "$1"
check "test executable has the test key" yes "$test_key" "$2"
check "test executable lacks the shipped key" no "$shipped_key" "$2"
exit $status
