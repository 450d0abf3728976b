/*
 * Translates standard exceptions into tonewell kinds and renders errors as text. The translation
 * rethrows the exception in flight and sorts it by type, and system errors take a further step
 * that reads their errno and paths. The kind lookup applies the same mapping without throwing, so
 * an exception that was not translated is still reported under the matching kind.
 */
#include "tonewell/core/error.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>

#include "tonewell/core/text.h"

namespace tonewell {

namespace {

// The errno value of a system error, or 0 when its category is not errno's.
int errno_of(const std::error_code& ec) {
  // Both categories are taken to hold errno numbers; a stream failure has a category of its own
  // and gives 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return ec.value();
  return 0;
}

std::string os_message(int err, const std::string& path, const std::string& path2) {
  std::string msg = errno_text(err);
  if (!path.empty()) {
    msg += ": '" + path + "'";
    if (!path2.empty()) msg += " -> '" + path2 + "'";
  }
  return msg;
}

// The tonewell error for a standard system error.
[[noreturn]] void raise_system_error(const std::system_error& e) {
  const int err = errno_of(e.code());
  if (auto* f = dynamic_cast<const std::filesystem::filesystem_error*>(&e)) {
    const std::string p1 = core::path_text(f->path1()), p2 = core::path_text(f->path2());
    // With an errno value the message is rebuilt from the number and the paths; without one, the
    // library's own text is kept.
    if (err != 0) raise_os_error(err, p1, p2);
    throw OSError(f->what());
  }
  if (err == ENOENT) throw FileNotFoundError(e.what());
  throw OSError(e.what());
}

}  // namespace

std::string error_kind(const std::exception& e) {
  if (auto* t = dynamic_cast<const Error*>(&e)) return t->kind();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "IndexError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::domain_error*>(&e)) return "ValueError";
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
    return errno_of(s->code()) == ENOENT ? "FileNotFoundError" : "OSError";
  }
  return "RuntimeError";
}

std::string error_line(const std::exception& e) {
  return error_kind(e) + ": " + e.what();
}

std::string render_details(const std::exception& e) {
  std::string out = "Traceback (most recent call last):\n";
  if (auto* t = dynamic_cast<const Error*>(&e)) {
    const auto& steps = t->steps();
    // Steps are stored innermost first, so walking backwards prints the outermost one on top.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      out += "  in ";
      out += *it;
      out += '\n';
    }
  }
  out += error_line(e);
  return out;
}

std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }

std::string quoted_path(const std::string& s) {
  // The name a'b comes out as "a'b", while a'b"c holds both quotes and comes out as 'a\'b"c'.
  const char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == q || c == '\\') out += '\\';
    out += c;
  }
  out += q;
  return out;
}

void raise_os_error(int err, const std::string& path, const std::string& path2) {
  if (err == ENOENT) throw FileNotFoundError(os_message(err, path, path2));
  throw OSError(os_message(err, path, path2));
}

void rethrow_as_tonewell_error() {
  try {
    throw;
  } catch (Error&) {
    // A bare throw passes on the same object, so its kind and its recorded steps survive.
    throw;
  } catch (const std::bad_alloc&) {
    throw MemoryError("out of memory");
  } catch (const std::out_of_range& e) {
    throw IndexError(e.what());
  } catch (const std::invalid_argument& e) {
    throw ValueError(e.what());
  } catch (const std::domain_error& e) {
    throw ValueError(e.what());
  } catch (const std::system_error& e) {
    raise_system_error(e);
  } catch (const std::exception& e) {
    // Takes what has no closer match, such as std::runtime_error; it must follow the handlers of
    // the derived types, or it would hide them.
    throw RuntimeError(e.what());
  } catch (...) {
    // Not an ordinary error: it passes on unchanged.
    throw;
  }
}

}  // namespace tonewell
