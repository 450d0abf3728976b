"""The drivers: the whole job for one signal file, a folder or a list of files."""
from _tonewell.cli import batch_process, process_direct_files, run_analysis_and_design

__all__ = ["run_analysis_and_design", "batch_process", "process_direct_files"]
