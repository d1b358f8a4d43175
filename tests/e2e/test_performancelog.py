"""The performance log: header, one 31-field line per interval, the thread census."""
import os
import signal

import fwproc

HEADER = ("Time Stamp (YYYYMMDDhhmmss),Elapsed Time,Client Connections Handled,Client Connections Closed,"
          "Client Transactions Handled,Client Connections in Pool,Spare Client Threads,Client Threads in Use,"
          "Client Threads in Waiting,Threads Starting up,Threads Reserved for Prefetching,Threading Errors,"
          "Outbound Connections created,Outbound Connections Failed,Outbound Connection Pool Reused,"
          "Outbound Connections in Pool,Bytes in (KBytes),Bytes Out (KBytes),Caching Objects Created in Memory,"
          "Caching Objects Removed from Memory,DNS Queries Reused,New DNS Queries,DNS Query failures,"
          "Total System Memory (KBytes),Free System Memory (KBytes),FernWatch Virtual Memory (KBytes),"
          "FernWatch Resident Memory (KBytes),FernWatch Shared Memory (KBytes),FernWatch Code Memory (KBytes),"
          "FernWatch Data Memory (KBytes),FernWatch Library Memory (KBytes)")

THREADS = 64


def test_header_then_lines_of_31_fields_with_the_thread_census(tmp_path):
    plog = tmp_path / "performance.log"
    with fwproc.Proxy(tmp_path, args=["-r", str(plog), "-t", str(THREADS)]) as p:
        assert fwproc.wait_for(lambda: len(fwproc.read(str(plog)).splitlines()) >= 3, timeout=20)
        p.signal(signal.SIGTERM)
        assert p.wait() == 0
    lines = fwproc.read(str(plog)).splitlines()
    assert lines[0] == HEADER
    for line in lines[1:]:
        fields = line.split(",")
        assert len(fields) == 31, line
        assert all(f.isdigit() for f in fields), line
        assert len(fields[0]) == 14
        spare, in_use, waiting, starting, prefetch = (int(f) for f in fields[6:11])
        assert spare + in_use + waiting + starting + prefetch == THREADS
        assert (in_use, waiting, prefetch) == (0, 0, 0)
        # The main thread and the service threads hold their slots for the whole run.
        assert 4 <= starting <= 7, line
        assert fields[2:6] == ["0"] * 4 and fields[11:23] == ["0"] * 12, line
        assert int(fields[23]) > 0 and int(fields[25]) > 0 and int(fields[26]) > 0
    elapsed = [int(line.split(",")[1]) for line in lines[1:]]
    assert elapsed == sorted(elapsed)


def test_missing_directory_writes_nothing_and_the_proxy_runs(tmp_path):
    plog = tmp_path / "no" / "such" / "performance.log"
    with fwproc.Proxy(tmp_path, args=["-r", str(plog)]) as p:
        p.signal(signal.SIGUSR2)
        assert p.wait_log("Recieved Test Signal for USR2")
        assert p.proc.poll() is None
    assert p.proc.returncode == 0
    assert not os.path.exists(str(tmp_path / "no"))
