"""The production design flow and the in-memory execution of a filter cascade."""
from _tonewell.pipeline_auto import apply_pipeline, auto_design

__all__ = ["auto_design", "apply_pipeline"]
