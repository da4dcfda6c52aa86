# silent_dns_stub.pl READY_FILE
# A DNS server that never answers: it takes queries on 127.0.0.1 port 53,
# UDP and TCP, and never reads them. Writes "ready" (or why not) to
# READY_FILE, a FIFO the caller reads, and ends after five minutes at the
# latest.
use strict;
use warnings;
use Socket;

open(my $ready, '>', $ARGV[0]) or die "cannot open $ARGV[0]: $!";
my $address = pack_sockaddr_in(53, inet_aton('127.0.0.1'));
my ($udp, $tcp);
unless (socket($udp, PF_INET, SOCK_DGRAM, 0) && bind($udp, $address) &&
        socket($tcp, PF_INET, SOCK_STREAM, 0) && bind($tcp, $address) && listen($tcp, 16)) {
  print $ready "no stub on 127.0.0.1:53: $!\n";
  exit 1;
}
print $ready "ready\n";
close($ready);
sleep 300;
