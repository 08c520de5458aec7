# Prints a loopback TCP port that nobody listens on right now (the kernel
# picks it for a listener that is closed again). Used by the shell tests.
set listener [socket -server {apply {args {}}} -myaddr 127.0.0.1 0]
puts [lindex [fconfigure $listener -sockname] 2]
close $listener
