#include "tonewell/core/error.h"

#include <new>
#include <stdexcept>

namespace tonewell {

std::string error_kind(const std::exception& e) {
  if (auto* t = dynamic_cast<const Error*>(&e)) return t->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
  return "RuntimeError";
}

std::string error_line(const std::exception& e) {
  return error_kind(e) + ": " + e.what();
}

std::string render_details(const std::exception& e) {
  std::string out = "Traceback (most recent call last):\n";
  if (auto* t = dynamic_cast<const Error*>(&e)) {
    const auto& steps = t->steps();
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      out += "  in ";
      out += *it;
      out += '\n';
    }
  }
  out += error_line(e);
  return out;
}

void rethrow_as_tonewell_error() {
  try {
    throw;
  } catch (Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw MemoryError("out of memory");
  } catch (const std::out_of_range& e) {
    throw IndexError(e.what());
  } catch (const std::invalid_argument& e) {
    throw ValueError(e.what());
  } catch (const std::domain_error& e) {
    throw ValueError(e.what());
  } catch (const std::exception& e) {
    throw RuntimeError(e.what());
  } catch (...) {
    throw RuntimeError("unknown error");
  }
}

}  // namespace tonewell
