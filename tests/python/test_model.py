"""velkora train and the model file: training on labelled sessions, the file's checks, the
native scores against scikit-learn's, and evaluate reproducing the held-out figures."""

import copy
import json
import math
import random
from pathlib import Path
from typing import Any

import numpy as np
import pytest
import velkora_core_rs as core
from velkora import _signals, cli
from velkora import evaluation as ev
from velkora.forest import load_forest
from velkora.model import ModelError, calibrate, load_model, parse_model
from velkora.service.policy import Policy
from velkora.signal_catalogue import DESCRIPTIONS
from velkora.training import platt, train

AVAILABLE = set(core.extract_features_rs({})) | set(_signals.signals({}))


def _person_path(rng: random.Random, t0: float) -> list[dict[str, float]]:
    """Hand-like: curved, with speed that rises and falls and irregular sampling."""
    points = []
    x, y, t = rng.uniform(100, 900), rng.uniform(100, 600), t0
    for _ in range(3):
        tx, ty = rng.uniform(100, 900), rng.uniform(100, 600)
        steps = rng.randint(20, 35)
        bend = rng.uniform(-80, 80)
        for i in range(1, steps + 1):
            s = i / steps
            eased = s * s * (3 - 2 * s)
            px = x + (tx - x) * eased + bend * math.sin(math.pi * s) + rng.gauss(0, 1.5)
            py = y + (ty - y) * eased - bend * math.sin(math.pi * s) * 0.5 + rng.gauss(0, 1.5)
            t += rng.uniform(8, 24)
            points.append({"x": round(px), "y": round(py), "t": round(t)})
        x, y = tx, ty
        t += rng.uniform(300, 900)
    return points


def _bot_path(rng: random.Random, t0: float) -> list[dict[str, float]]:
    """Script-like: straight lines at constant speed, sampled on a fixed clock."""
    points = []
    x, y, t = rng.uniform(100, 900), rng.uniform(100, 600), t0
    for _ in range(3):
        tx, ty = rng.uniform(100, 900), rng.uniform(100, 600)
        steps = rng.randint(20, 35)
        for i in range(1, steps + 1):
            t += 16
            points.append({"x": round(x + (tx - x) * i / steps), "y": round(y + (ty - y) * i / steps), "t": t})
        x, y = tx, ty
        t += 500
    return points


def _keys(rng: random.Random, t0: float, hold: tuple[float, float], gap: tuple[float, float]) -> list[dict[str, Any]]:
    keys, t = [], t0
    for i in range(rng.randint(12, 20)):
        down = t + rng.uniform(*gap)
        keys.append({"key": "abcdefgh"[i % 8], "down": round(down), "up": round(down + rng.uniform(*hold))})
        t = down
    return keys


def labelled(seed: int = 1, per_group: int = 3, groups: int = 12) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    records = []
    for g in range(groups):
        for s in range(per_group):
            human = {"_id": f"p{g}-{s}", "label": "human", "family": "human", "groups": {"pointer_user": f"u{g}"},
                     "mouse_movements": _person_path(rng, 1000.0),
                     "keystrokes": _keys(rng, 9000.0, (60, 160), (80, 400))}
            bot = {"_id": f"b{g}-{s}", "label": "bot", "family": "line" if g % 2 else "slide",
                   "groups": {"operator": f"o{g}"}, "mouse_movements": _bot_path(rng, 1000.0),
                   "keystrokes": _keys(rng, 9000.0, (30, 50), (90, 110))}
            records += [human, bot]
    return records


def sessions_of(records: list[dict[str, Any]]) -> list[ev.Session]:
    return [ev.parse_session(r) for r in records]


SETTINGS = ev.Settings(folds=3, bootstrap=0, seed=0)


@pytest.fixture(scope="module")
def trained() -> dict[str, Any]:
    return train(sessions_of(labelled()), SETTINGS, provenance={"file": "synthetic.jsonl"},
                 signal_descriptions=DESCRIPTIONS, mode="synthetic")


def test_the_model_file_loads_and_its_scores_are_scikit_learns(trained: dict[str, Any]) -> None:
    model = parse_model(json.loads(json.dumps(trained)), load_forest, AVAILABLE)
    assert model.id == trained["id"] and model.id.startswith("vm1-")
    assert set(model.modalities) == {"both", "pointer", "keys"}
    # Refit the "both" model as training did and compare its probabilities through the
    # file's calibration with the native evaluation of the file, on sessions it never saw.
    sessions = sessions_of(labelled())
    table = ev.build_tables(sessions, Policy())["both"]
    labels = np.asarray([sessions[i].is_bot for i in table.index.tolist()], dtype=np.intp)
    reference = ev.fit_model(table.inputs, labels, SETTINGS.seed)
    both = trained["modalities"]["both"]
    assert both["inputs"] == table.input_names
    fresh = sessions_of(labelled(seed=7, groups=4))
    for session in fresh:
        telemetry = ev.modality_telemetry(session.telemetry, "both")
        values = dict(core.extract_features_rs(telemetry)) | dict(_signals.signals(telemetry))
        row = ev.input_row(table.input_names, values, {})
        expected = calibrate(float(reference.decision_function(np.asarray([row]))[0]),
                             both["calibration"]["a"], both["calibration"]["b"])
        judgement = model.judge("both", values)
        assert abs(judgement.score - expected) <= 1e-12
    caught = [model.judge("both", dict(core.extract_features_rs(s.telemetry)) | dict(_signals.signals(s.telemetry)))
              for s in fresh]
    assert sum(j.bot for j, s in zip(caught, fresh) if s.is_bot) >= 0.9 * sum(s.is_bot for s in fresh)
    assert not any(j.bot for j, s in zip(caught, fresh) if not s.is_bot)
    # Reasons push toward the verdict given, strongest first, with stable codes.
    for judgement in caught:
        contributions = [r.contribution for r in judgement.reasons]
        sign = 1 if judgement.bot else -1
        assert all(sign * c > 0 for c in contributions)
        assert contributions == sorted(contributions, key=lambda c: -sign * c)
        assert all(r.code.startswith("model-") and r.description for r in judgement.reasons)


def test_the_file_records_what_a_user_must_know(trained: dict[str, Any]) -> None:
    assert trained["format"] == "velkora-model/1"
    assert trained["provenance"]["file"] == "synthetic.jsonl" and trained["provenance"]["sessions"] == 72
    assert 0.0 <= trained["modalities"]["both"]["threshold"] <= 1.0
    assert trained["modalities"]["both"]["calibration"]["a"] > 0
    lofo = [r for r in trained["heldout"]["both"]["results"] if r["protocol"] == "lofo"]
    assert {r["family"] for r in lofo} == {"line", "slide"}
    assert trained["minimums"]["pointer_points"] in (2, 3, 5, 8, 10, 15, 20, 30, 50)
    for modality in trained["modalities"].values():
        assert modality["fit"]["export_max_difference"] <= 1e-12
        assert all(name in trained["reasons"] for name in modality["inputs"])
    json.dumps(trained, allow_nan=False)  # strict JSON: no NaN, no Infinity


def test_a_file_that_cannot_be_trusted_is_refused(trained: dict[str, Any]) -> None:
    def refused(change: Any, message: str, available: set[str] = AVAILABLE) -> None:
        document = copy.deepcopy(trained)
        change(document)
        with pytest.raises(ModelError, match=message):
            parse_model(document, load_forest, available)

    refused(lambda d: d["modalities"]["both"].__setitem__("threshold", 0.01), "edited after training")
    refused(lambda d: d.__setitem__("format", "velkora-model/2"), "not a velkora-model/1 file")
    refused(lambda d: d["modalities"].pop("keys"), "exactly both, pointer, keys")
    refused(lambda d: d["modalities"]["pointer"]["forest"]["trees"][0].__setitem__(0, {}), "pointer.forest")
    refused(lambda d: d["modalities"]["both"]["calibration"].__setitem__("a", -1.0), "must be positive")
    refused(lambda d: None, "does not compute", available=AVAILABLE - {"pointer_straightness_median"})


def test_load_model_names_the_file(tmp_path: Path) -> None:
    broken = tmp_path / "broken.json"
    broken.write_text("{")
    with pytest.raises(ModelError, match="broken.json is not JSON"):
        load_model(str(broken), AVAILABLE)
    with pytest.raises(ModelError, match="cannot read the model file"):
        load_model(str(tmp_path / "missing.json"), AVAILABLE)


def test_platt_ranks_and_stays_finite_on_separable_scores() -> None:
    raw = np.r_[np.linspace(-30, -5, 300), np.linspace(5, 30, 100)]
    labels = np.r_[np.zeros(300, np.intp), np.ones(100, np.intp)]
    a, b = platt(raw, labels)
    assert 0 < a < 10 and math.isfinite(b)
    assert calibrate(-30, a, b) < 0.01 and calibrate(30, a, b) > 0.99


def test_train_then_evaluate_reproduces_the_held_out_figures(tmp_path: Path,
                                                              capsys: pytest.CaptureFixture[str]) -> None:
    data = tmp_path / "synthetic.jsonl"
    data.write_text("".join(json.dumps(r) + "\n" for r in labelled(seed=3)))
    model = tmp_path / "model.json"
    assert cli.main(["train", str(data), "-o", str(model), "--folds", "3", "--bootstrap", "0", "-q",
                     "--licence", "synthetic, free"]) == 0
    document = json.loads(model.read_text())
    assert document["provenance"]["licence"] == "synthetic, free"
    out = tmp_path / "results.json"
    assert cli.main(["evaluate", str(data), "-o", str(out), "--folds", "3", "--bootstrap", "0", "-q",
                     "--model", str(model)]) == 0
    check = json.loads(out.read_text())["model_check"]
    assert check == {"model": document["id"], "mode": "synthetic", "reproduced": True, "differences": []}
    assert "held-out figures reproduced" in capsys.readouterr().out


# --- the verdict: rules and model -------------------------------------------------------------


def _model(trained: dict[str, Any]) -> Any:
    return parse_model(trained, load_forest, AVAILABLE)


def _verdict(model: Any, telemetry: dict[str, Any]) -> Any:
    from velkora.service.verdict import judge

    return judge(Policy(), model, _signals.signals, dict(core.extract_features_rs(telemetry)), telemetry)


def test_hard_rules_decide_whatever_the_model_says(trained: dict[str, Any]) -> None:
    model = _model(trained)
    person = labelled(seed=11, groups=1)[0]
    telemetry = {k: person[k] for k in ("mouse_movements", "keystrokes")}
    assert _verdict(model, telemetry).verdict == "human"
    flagged = _verdict(model, {**telemetry, "browser": {"webdriver": True}})
    assert (flagged.verdict, flagged.score, flagged.model) == ("bot", 1.0, model.id)
    assert flagged.reasons[0] == ("automation-flag", 1.0)
    machine_keys = [{"key": "a", "down": 100.0 * i, "up": 100.0 * i + 1} for i in range(10)]
    held = _verdict(model, {**telemetry, "keystrokes": machine_keys})
    assert held.verdict == "bot" and ("key-dwell-machine-speed", 1.0) in held.reasons


def test_a_missing_modality_never_counts_against_a_session(trained: dict[str, Any]) -> None:
    model = _model(trained)
    person = labelled(seed=12, groups=1)[0]
    pointer_only = _verdict(model, {"mouse_movements": person["mouse_movements"],
                                    "keystrokes": person["keystrokes"][:1]})
    # One key is below the keys' minimum: the pointer model judges, on the pointer alone.
    assert model.minimums["keys"] > 1
    alone = model.judge("pointer", dict(core.extract_features_rs({"mouse_movements": person["mouse_movements"]}))
                        | dict(_signals.signals({"mouse_movements": person["mouse_movements"]})))
    assert (pointer_only.modality, pointer_only.score) == ("pointer", alone.score)
    keys_only = _verdict(model, {"keystrokes": person["keystrokes"]})
    assert keys_only.modality == "keys" and keys_only.verdict == "human"
    nothing = _verdict(model, {"mouse_movements": person["mouse_movements"][:1]})
    assert (nothing.verdict, nothing.reasons) == ("insufficient-data", [])


def test_touch_sessions_get_the_rules_only_and_say_so(trained: dict[str, Any]) -> None:
    model = _model(trained)
    bot = labelled(seed=13, groups=1)[1]
    touch = [{**p, "r": 12.0, "f": 0.5} for p in bot["mouse_movements"]]
    verdict = _verdict(model, {"mouse_movements": touch})
    assert verdict.modality is None and verdict.reasons[-1][0] == "touch-rules-only"
    assert "no human touch data" in verdict.details["touch-rules-only"]["description"]


# --- the service with a model -------------------------------------------------------------------


def test_the_service_runs_the_model_reports_it_and_records_sessions(trained: dict[str, Any],
                                                                    tmp_path: Path) -> None:
    import httpx
    from service_server import serve_in_thread
    from velkora.service import Settings

    model_file = tmp_path / "model.json"
    model_file.write_text(json.dumps(trained))
    records = tmp_path / "recorded"
    settings = Settings(signing_keys={"k1": b"k1-secret-for-the-model-tests-0123"},
                        api_keys=frozenset({"key-for-the-model-tests"}), model_path=str(model_file), report_only=True,
                        record_dir=str(records), trace_max=0)
    bot = labelled(seed=14, groups=1)[1]
    with serve_in_thread(settings) as base, httpx.Client(base_url=base, timeout=10.0) as client:
        health = client.get("/healthz").json()
        assert (health["model"], health["enforced"]) == (trained["id"], False)
        nonce = client.get("/v1/challenge").json()["nonce"]
        telemetry = {k: bot[k] for k in ("mouse_movements", "keystrokes")}
        answer = client.post("/v1/assess", json={"nonce": nonce, "telemetry": telemetry},
                             headers={"Authorization": "Bearer key-for-the-model-tests"}).json()
        assert (answer["verdict"], answer["model"], answer["enforced"]) == ("bot", trained["id"], False)
        assert 0.5 < answer["score"] <= 1.0
        assert answer["reasons"] and all(r["code"].startswith("model-") and r["description"] for r in answer["reasons"])
        metrics = client.get("/metrics").text
        assert "velkora_score_bucket" in metrics and 'velkora_verdicts_total{verdict="bot"}' in metrics
    [recording] = list(records.iterdir())
    assert recording.stat().st_mode & 0o777 == 0o600
    [line] = recording.read_text().splitlines()
    entry = json.loads(line)
    assert entry["request_id"] == answer["request_id"] and entry["verdict"] == answer
    assert entry["telemetry"] == telemetry


def test_a_named_model_that_cannot_be_used_stops_the_start(tmp_path: Path) -> None:
    import asyncio

    from velkora.service import Settings, create_app

    (tmp_path / "model.json").write_text('{"format": "velkora-model/1"}')
    app = create_app(Settings(model_path=str(tmp_path / "model.json"), trace_max=0))

    async def start() -> None:
        async with app.router.lifespan_context(app):
            pass

    with pytest.raises(ModelError, match="model.json"):
        asyncio.run(start())


def test_recordings_rotate_at_their_size_and_expire_after_the_retention(tmp_path: Path) -> None:
    import os

    from velkora.service.recording import SessionRecorder

    now = [1_000_000.0]
    recorder = SessionRecorder(str(tmp_path), max_bytes=400, retention_days=1, clock=lambda: now[0])
    for i in range(6):
        recorder.record(f"r{i}", {"verdict": "human"}, {"mouse_movements": [{"x": i, "y": 0, "t": 0}] * 2})
    files = sorted(tmp_path.iterdir())
    assert len(files) > 1 and all(f.stat().st_size <= 400 for f in files)
    assert [json.loads(line)["request_id"] for f in files for line in f.read_text().splitlines()] == \
        [f"r{i}" for i in range(6)]
    for f in files:
        os.utime(f, (now[0] - 2 * 86400, now[0] - 2 * 86400))
    now[0] += 10
    recorder.close()
    recorder.record("later", {"verdict": "bot"}, {})
    [kept] = list(tmp_path.iterdir())
    assert json.loads(kept.read_text())["request_id"] == "later"
    recorder.close()


def test_labelled_parquet_reads_as_the_same_sessions(tmp_path: Path) -> None:
    import io

    import pyarrow as pa
    import pyarrow.parquet as pq

    records = labelled(seed=5, groups=2)
    records[1]["label"] = "person"  # a bad row is reported by its number, as a bad line is
    path = tmp_path / "labelled.parquet"
    pq.write_table(pa.Table.from_pylist(records), path)
    outcomes = list(cli._labelled_outcomes(str(path), ev))
    assert isinstance(outcomes[1], ev.BadLine) and outcomes[1].line == 2
    sessions = [o for o in outcomes if isinstance(o, ev.Session)]
    expected = [o for o in ev.read_sessions(io.BytesIO("".join(json.dumps(r) + "\n" for r in records).encode()))
                if isinstance(o, ev.Session)]
    assert [s.id for s in sessions] == [s.id for s in expected]
    assert all(core.extract_features_rs(a.telemetry) == core.extract_features_rs(b.telemetry)
               for a, b in zip(sessions, expected))
