# CI runs as root with FUSE and loop devices: the sticks must really be mounted there.
pelto_test_must_run(${name})
