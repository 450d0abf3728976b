"""Centralized UI tooltips for Tonewell User Specifications.

Design principles:
- Engineering semantics only
- No algorithm promises
- No implementation details
- UI-only (safe to change without breaking pipeline)
"""
from _tonewell.tooltips import TOOLTIPS

__all__ = ["TOOLTIPS"]
