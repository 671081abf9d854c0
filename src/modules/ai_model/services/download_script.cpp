#include "modules/ai_model/services/download_script.hpp"

namespace quorin::ai_model_service {

// Never written to disk: passed to the interpreter after "-c".
const std::string_view kModelDownloadScript = R"PY(import json
import os
import sys
import threading
import time

from huggingface_hub import HfApi, snapshot_download

STALL_THRESHOLD_SECONDS = 30
HEARTBEAT_SECONDS = 1.0

repo_id = sys.argv[1]
local_dir = os.path.realpath(os.path.abspath(sys.argv[2]))
download_cache_root = os.path.join(local_dir, ".cache", "huggingface", "download")


def emit(payload):
    sys.stdout.write(json.dumps(payload) + "\n")
    sys.stdout.flush()


def list_repo_files():
    files = []
    try:
        api = HfApi()
        for item in api.list_repo_tree(repo_id=repo_id, repo_type="model", recursive=True, expand=True):
            path = getattr(item, "path", None)
            size = getattr(item, "size", None)
            if path and isinstance(size, int) and not isinstance(size, bool) and size >= 0:
                files.append((path, size))
    except Exception as exc:
        emit({"event": "metadata_error", "message": str(exc)})
    return files


def get_file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def get_incomplete_size(repo_path):
    parts = repo_path.split("/")
    folder = os.path.join(download_cache_root, *parts[:-1])
    if not os.path.isdir(folder):
        return 0
    largest = 0
    try:
        with os.scandir(folder) as entries:
            for entry in entries:
                if entry.name.endswith(".incomplete"):
                    try:
                        largest = max(largest, entry.stat().st_size)
                    except OSError:
                        pass
    except OSError:
        pass
    return largest


repo_files = list_repo_files()
total_bytes = sum(size for _, size in repo_files if size > 0)
monitor_state = {"done": False}


def compute_progress():
    downloaded = 0
    active_file = None
    active_bytes = 0
    active_total = 0
    for path, expected in repo_files:
        if expected <= 0:
            continue
        final_size = get_file_size(os.path.join(local_dir, *path.split("/")))
        if final_size >= expected:
            downloaded += expected
            continue
        partial = min(max(final_size, get_incomplete_size(path)), expected)
        downloaded += partial
        if 0 < partial < expected and partial > active_bytes:
            active_file = path
            active_bytes = partial
            active_total = expected
    progress = int((downloaded / total_bytes) * 100) if total_bytes > 0 else 0
    return downloaded, progress, active_file, active_bytes, active_total


def monitor_progress():
    previous_bytes = 0
    previous_time = time.monotonic()
    last_change = previous_time
    while True:
        downloaded, progress, active_file, active_bytes, active_total = compute_progress()
        now = time.monotonic()
        elapsed = max(now - previous_time, 0.000001)
        delta = max(downloaded - previous_bytes, 0)
        speed = int(delta / elapsed)
        if downloaded > previous_bytes:
            last_change = now
        stall_seconds = int(now - last_change)
        stalled = stall_seconds >= STALL_THRESHOLD_SECONDS and downloaded < total_bytes
        emit({
            "event": "progress",
            "status": "stalled" if stalled else "downloading",
            "progress": progress,
            "downloaded_bytes": downloaded,
            "total_bytes": total_bytes,
            "speed_bps": speed,
            "stall_seconds": stall_seconds,
            "active_file": active_file,
            "active_file_bytes": active_bytes,
            "active_file_total_bytes": active_total,
        })
        previous_bytes = downloaded
        previous_time = now
        if monitor_state["done"]:
            break
        time.sleep(HEARTBEAT_SECONDS)


emit({
    "event": "progress",
    "status": "starting",
    "progress": 0,
    "downloaded_bytes": 0,
    "total_bytes": total_bytes,
    "file_count": len(repo_files),
})

monitor = threading.Thread(target=monitor_progress, daemon=True)
monitor.start()
failure = None
try:
    snapshot_download(repo_id=repo_id, repo_type="model", local_dir=str(local_dir), local_dir_use_symlinks=False)
except BaseException as exc:
    failure = exc
monitor_state["done"] = True
monitor.join(timeout=5)
if failure is not None:
    raise failure
)PY";

}  // namespace quorin::ai_model_service
