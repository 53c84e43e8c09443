#!/usr/bin/env bash
# Captures real RTPS traffic for the codec's fixtures (not run by the tests).
# Two network namespaces joined by one veth pair (10.77.0.1 <-> 10.77.0.2),
# Cyclone DDS ddsperf and the Fast DDS program in fastks/ publishing from A
# to B in domain 0, tcpdump on A's interface. Both stacks are limited to
# 1400-byte datagrams so large samples travel as DATA_FRAG without IP
# fragments. Writes $1/cyclone.pcap and $1/fastdds.pcap; select.py cuts
# the fixtures out of them. Needs root, ddsperf, tcpdump, libfastrtps-dev.
set -euo pipefail
out=$(realpath "${1:?output directory}")
here=$(cd "$(dirname "$0")" && pwd)
A=vzcap-a B=vzcap-b
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  ip netns del $A 2>/dev/null || true
  ip netns del $B 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$out"

ip netns add $A
ip netns add $B
ip link add eth0 netns $A type veth peer name eth0 netns $B
for ns in $A $B; do
  ip -n $ns link set lo up
  ip -n $ns link set eth0 up
done
ip -n $A addr add 10.77.0.1/24 dev eth0
ip -n $B addr add 10.77.0.2/24 dev eth0
for ns in $A $B; do ip -n $ns route add 224.0.0.0/4 dev eth0; done

cat >"$out/cyclone.xml" <<'XML'
<CycloneDDS xmlns="https://cdds.io/config"><Domain Id="any"><General>
  <Interfaces><NetworkInterface name="eth0" multicast="true"/></Interfaces>
  <AllowMulticast>true</AllowMulticast>
  <MaxMessageSize>1400B</MaxMessageSize><FragmentSize>1300B</FragmentSize>
</General></Domain></CycloneDDS>
XML
cat >"$out/fastdds.xml" <<'XML'
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors><transport_descriptor>
    <transport_id>udp4</transport_id><type>UDPv4</type><maxMessageSize>1400</maxMessageSize>
  </transport_descriptor></transport_descriptors>
  <participant profile_name="udp_only" is_default_profile="true"><rtps>
    <userTransports><transport_id>udp4</transport_id></userTransports>
    <useBuiltinTransports>false</useBuiltinTransports>
  </rtps></participant>
</profiles>
XML
export CYCLONEDDS_URI=file://$out/cyclone.xml FASTRTPS_DEFAULT_PROFILES_FILE=$out/fastdds.xml

cmake -S "$here/fastks" -B "$out/fastks-build" >/dev/null && cmake --build "$out/fastks-build" >/dev/null

run() {  # name, then the sub and pub commands
  local name=$1 sub=$2 pub=$3
  ip netns exec $A tcpdump -i eth0 -U -s 0 -w "$out/$name.pcap" udp 2>/dev/null &
  pids+=($!)
  local cap=$!
  sleep 1
  ip netns exec $B $sub >/dev/null 2>&1 &
  pids+=($!)
  local s=$!
  sleep 0.5
  ip netns exec $A $pub >/dev/null 2>&1 || true
  wait $s || true
  sleep 0.5
  kill $cap
  wait $cap || true
}
# Samples of 100 bytes then of 4000 bytes (fragmented), 20 Hz.
run cyclone "ddsperf -D 5 sub" "ddsperf -D 3 pub 20Hz size 4000"
run cyclone-small "ddsperf -D 4 sub" "ddsperf -D 2 pub 20Hz size 100"
run fastdds "$out/fastks-build/fastks sub -D 5" "$out/fastks-build/fastks pub -D 3 -s 4000 -r 20"
run fastdds-small "$out/fastks-build/fastks sub -D 7" "$out/fastks-build/fastks pub -D 5 -s 100 -r 20"
ls -l "$out"/*.pcap
