"""How long and how often each benchmark runs, in the full mode and in the quick mode.

The quick mode runs every measurement once or twice, as briefly as it can still run, so
that CI proves within seconds that the benchmarks work; its figures are not judged.
The full mode takes enough pairs for medians that hold on a noisy machine and stays
well under a quarter of an hour.
"""

from dataclasses import asdict, dataclass, field


@dataclass(frozen=True)
class Plan:
    quick: bool
    # Loopback throughput: library, minimal client and iperf3, alternated.
    transfer_ms: int = 2000
    transfer_rounds: int = 12
    # Latency: probes per run and alternated runs.
    ping_probes: int = 1000
    latency_rounds: int = 30
    server_share_rounds: int = 10
    # Server under load.
    load_workers: int = 8
    load_ports: int = 8
    probe_clients: tuple = (8, 16, 32, 64)
    one_port_clients: tuple = (16, 64)
    one_port_sources: int = 16  # source addresses of the one-port runs that avoid the port search
    probe_ms: int = 2000
    probe_rounds: int = 3
    download_streams: tuple = (1, 10, 100, 1000)
    download_ms: int = 3000
    download_warmup_ms: int = 1000
    download_rounds: int = 2
    iperf3_max_streams: int = 128  # iperf3 refuses more parallel streams than this.
    # The server's paths at many streams (bench/driver/paths.py): downloads and uploads
    # on two server CPUs beside several iperf3 servers on the same CPUs.
    path_streams: tuple = (1, 100, 1000)
    path_ms: int = 3000
    path_rounds: int = 3
    # What Prometheus's rate() sees of a capped download (bench/driver/prometheus_rate.py),
    # judged from metrics_from_s on.
    metrics_download_s: int = 30
    metrics_scrape_s: int = 5
    metrics_window_s: int = 15
    metrics_from_s: int = 5
    metrics_rate_mbps: int = 800
    # Cost.
    idle_connections: int = 10000
    idle_hold_ms: int = 2000
    run_all_ms: int = 3000
    # Accuracy on a shaped link in network namespaces, and against the server's cap.
    accuracy_rates_mbps: tuple = (100, 1000)
    accuracy_ms: int = 10000
    accuracy_rounds: int = 2
    accuracy_mtu: int = 9000
    header_check_mtu: int = 1500  # One extra download at this MTU shows the headers' share.
    # Accuracy on delayed links (rate Mbit/s, round trip ms, loss %, congestion control),
    # the 1 Gbit/s ones again with the stock net.core.rmem_max/wmem_max, and short
    # uploads at a slow rate.
    delayed_links: tuple = tuple((rate, rtt, loss, cc) for rate, rtt, loss in
                                 [(r, d, 0) for r in (10, 100, 1000) for d in (0, 20, 80)] +
                                 [(100, d, 1) for d in (20, 80)]
                                 for cc in ("cubic", "bbr"))
    stock_buffer_links: tuple = tuple((1000, rtt, 0, cc) for rtt in (0, 20, 80) for cc in ("cubic", "bbr"))
    delayed_ms: int = 10000
    delayed_rounds: int = 3
    short_upload_ms: tuple = (1000, 2000, 4000)
    short_upload_rate_mbps: int = 10
    short_upload_rtt_ms: int = 20
    short_upload_rounds: int = 3
    # Latency under load: a link of this rate and round trip with a deep and a short
    # tbf queue (ms at the rate), the command's runs with and without its prober.
    bufferbloat_queues_ms: tuple = (200, 5)
    bufferbloat_rate_mbps: int = 20
    bufferbloat_rtt_ms: int = 20
    bufferbloat_ms: int = 10000
    bufferbloat_rounds: int = 3
    # The slow end: rates (Mbit/s) x round trips (ms) on a routed link with a queue of
    # slow_queue_ms at the rate, downloads and uploads of each length, alternately with
    # iperf3; then the command's -n 3 runs at back_to_back_rate_mbps at each round trip.
    slow_rates_mbps: tuple = (0.064, 0.256, 1, 10)
    slow_rtts_ms: tuple = (20, 80, 600)
    slow_lengths_ms: tuple = (2000, 5000, 10000)
    slow_queue_ms: int = 100
    slow_rounds: int = 1
    back_to_back_rate_mbps: float = 1
    # The bloated slow lines: (rate Mbit/s, round trip ms, router queue ms), each with
    # ICMP under iperf3's load as the reference for the command's loaded latency; the
    # short queue of 100 ms beside them at 1 and 10 Mbit/s.
    bloated_links: tuple = (tuple((rate, rtt, queue) for rate in (0.064, 0.256, 1) for rtt in (20, 80)
                                  for queue in (1000, 4000)) + ((0.024, 80, 5000),) +
                            tuple((rate, rtt, queue) for rate in (1, 10) for rtt in (20, 80)
                                  for queue in (100, 1000) if (rate, queue) != (1, 1000)))
    # Of the bloated links, those where the command's -n 3 runs back to back too.
    bloated_back_to_back: tuple = tuple((1, rtt, queue) for rtt in (20, 80) for queue in (100, 1000))
    cap_rates_mbps: tuple = (100, 1000)
    cap_ms: int = 5000
    cap_rounds: int = 2
    skip: tuple = field(default_factory=tuple)

    def iperf3_length(self, seconds):
        """iperf3 takes whole seconds; the quick mode moves a fixed amount instead."""
        return ["-n", "64M"] if self.quick else ["-t", str(max(1, round(seconds)))]

    def as_dict(self):
        return asdict(self)


def full_plan(skip=()):
    return Plan(quick=False, skip=tuple(skip))


def quick_plan(skip=()):
    return Plan(
        quick=True,
        transfer_ms=200,
        transfer_rounds=1,
        ping_probes=50,
        latency_rounds=1,
        server_share_rounds=1,
        load_workers=2,
        load_ports=2,
        probe_clients=(2,),
        one_port_clients=(2,),
        probe_ms=200,
        probe_rounds=1,
        download_streams=(4,),
        download_ms=200,
        download_warmup_ms=50,
        download_rounds=1,
        path_streams=(4,),
        path_ms=200,
        path_rounds=1,
        metrics_download_s=5,
        metrics_scrape_s=1,
        metrics_window_s=3,
        metrics_from_s=3,
        idle_connections=200,
        idle_hold_ms=100,
        run_all_ms=100,
        accuracy_rates_mbps=(),
        delayed_links=(),
        stock_buffer_links=(),
        short_upload_ms=(),
        bufferbloat_queues_ms=(),
        slow_rates_mbps=(),
        back_to_back_rate_mbps=0,
        bloated_links=(),
        bloated_back_to_back=(),
        cap_rates_mbps=(100,),
        cap_ms=300,
        cap_rounds=1,
        skip=tuple(skip),
    )
