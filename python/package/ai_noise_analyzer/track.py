"""Stand-alone greedy peak tracker."""
from _tonewell.track import simple_track

__all__ = ["simple_track"]
