#!/usr/bin/env bash
# Placeholder until the demo walkthrough lands: round trip against the skeleton.
set -euo pipefail
BUILD=${1:-build}
echo "Built $BUILD/libhox_quintorb.so and $BUILD/thrift/QueryManager/QueryManager_server"
