"""The drivers from several Python threads: the records of serial runs, and
native work that lets other threads run."""
import threading

import numpy as np
import pytest

from api.cli import run_analysis_and_design
from conftest import EXAMPLES, same, without

SPEC = {"max_notch_count": 2, "min_tonal_suppression_db": 10.0}
INPUTS = ["hum_8k.csv", "pink_60hz_44k1.npz"]


def test_threads_give_the_records_of_serial_runs(tmp_path):
    def run(name, out):
        return run_analysis_and_design(str(EXAMPLES / name), str(out), generate_pdf=False, user_spec=SPEC)

    serial = {name: run(name, tmp_path / "serial" / name) for name in INPUTS}
    threaded = {}

    def worker(name, k):
        threaded[(name, k)] = run(name, tmp_path / "threads" / f"{name}-{k}")

    threads = [threading.Thread(target=worker, args=(name, k)) for k in range(2) for name in INPUTS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(threaded) == 2 * len(INPUTS)
    for (name, k), record in threaded.items():
        assert same(without(record, "analysis_time", "output_dir"), without(serial[name], "analysis_time", "output_dir"))
        for stored in ["noise_analysis.json", "design_result.json"]:
            assert ((tmp_path / "threads" / f"{name}-{k}" / stored).read_bytes()
                    == (tmp_path / "serial" / name / stored).read_bytes())


def test_native_work_releases_the_gil():
    from ai_noise_analyzer.infer import analyze_noise
    import time

    x = np.random.default_rng(3).standard_normal(48000 * 30).astype(np.float32)
    start = time.perf_counter()
    analyze_noise(x, 48000.0)
    duration = time.perf_counter() - start
    if duration < 0.1:
        pytest.skip("the analysis is too quick here to tell")

    done = threading.Event()
    gaps = []

    def ticker():
        last = time.perf_counter()
        while not done.is_set():
            time.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.02)
    analyze_noise(x, 48000.0)
    done.set()
    t.join()
    assert max(gaps) < duration / 2
