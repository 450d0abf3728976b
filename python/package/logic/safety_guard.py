"""Two configurable pass/fail gates around a processing run and its fallback result."""
from _tonewell.safety_guard import SafetyGuard

__all__ = ["SafetyGuard"]
