#!/bin/sh
# Queue throughput on a disk folder and on tmpfs: messages/s from durable submission to a
# test module's hand-off (1, 8 and 32 submitters) beside the disk's create+write+fsync+rename
# rate on one thread. Usage: queue_bench.sh [BUILD_DIR] [DISK_FOLDER]
build=${1:-build}
disk=${2:-/var/tmp}
for folder in "$disk" /dev/shm; do
    echo "== queue folder under $folder"
    PELUM_QUEUE_BENCH_DIR=$folder "$build/tests/bench/QueueBench" --benchmark_counters_tabular=true \
        2>/dev/null | grep -E 'DiskCycle|SubmitToHandOff|fsyncs|Benchmark'
done
