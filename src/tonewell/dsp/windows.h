#pragma once
// scipy.signal.get_window for every window of SciPy's table that needs no
// parameter (with SciPy's aliases): "hann", "hamming", "blackman",
// "blackmanharris", "bartlett", "boxcar", "triang", "flattop", "parzen",
// "bohman", "nuttall", "barthann", "cosine", "lanczos", ...
#include <cstddef>
#include <string_view>
#include <vector>

namespace tonewell::dsp {

// fftbins = true: the periodic (DFT-even) form used for spectra;
// fftbins = false: the symmetric form (as firwin uses it).
// A length of 0 or 1 gives all ones. An unknown name raises ValueError
// "Unknown window type.".
std::vector<double> get_window(std::string_view name, std::size_t n, bool fftbins = true);

// scipy.signal.windows.hann(n, sym).
std::vector<double> hann(std::size_t n, bool sym = true);

}  // namespace tonewell::dsp
