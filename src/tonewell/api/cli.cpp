/*
 * Takes a signal file through loading, noise analysis, filter design, measurement against the
 * specification, plots and, on request, a PDF report and a C header. A batch searches a folder
 * tree for inputs and puts each through that single-file run in a subfolder named after its stem,
 * tallying the outcomes as it goes. Loose files are first copied into a temporary folder, which is
 * then handled as a batch. The single run and the batch turn standard exceptions into a record
 * with success false, so their callers must look at that field; errors while copying loose files
 * are thrown instead.
 */
#include "tonewell/api/cli.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "tonewell/ai_noise_analyzer/infer.h"
#include "tonewell/core/error.h"
#include "tonewell/core/format.h"
#include "tonewell/core/json.h"
#include "tonewell/core/memory.h"
#include "tonewell/core/read.h"
#include "tonewell/core/text.h"
#include "tonewell/filter_designer/auto_design.h"
#include "tonewell/filter_designer/verify.h"
#include "tonewell/report_generator/c_header_export.h"
#include "tonewell/report_generator/pdf_report.h"
#include "tonewell/report_generator/plots.h"

namespace tonewell::api::cli {

namespace fs = std::filesystem;

// The names the driver knows its neighbours by: its own flag is called
// generate_pdf.
namespace plot_generator = report_generator::plots;
using report_generator::c_header_export::generate_c_header;
// A pointer under another name, because inside the drivers the bool parameter generate_pdf hides
// any function of that name.
constexpr auto generate_pdf_report = &report_generator::pdf_report::generate_pdf;

namespace {

using Clock = std::chrono::system_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The failure record of a run or of a batch.
Value failure_record(const std::exception& e, const std::string& detection_mode) {
  Value r = Value::object();
  r["success"] = false;
  r["error"] = core::decode_os_bytes(e.what());
  r["details"] = core::decode_os_bytes(render_details(e));
  r["detection_mode"] = detection_mode;
  return r;
}

// Length of the stem of a base name (see detail::stem_of), for names in
// either of the platform's character types.
template <class C>
std::size_t stem_length(std::basic_string_view<C> name) {
  // The last dot ends the stem unless only dots stand before it. So "a.tar.gz" gives 5 ("a.tar")
  // and "a." gives 1, while ".csv" and "...wav" keep their full length because no other character
  // precedes the last dot.
  const std::size_t dot = name.rfind(C('.'));
  if (dot == std::basic_string_view<C>::npos) return name.size();
  for (std::size_t k = 0; k < dot; ++k) {
    if (name[k] != C('.')) return dot;
  }
  return name.size();
}

// Compares the last four characters without regard to ASCII case, so "X.WAV" passes. A bare ".wav"
// passes too, having exactly four.
bool has_signal_extension(const fs::path::string_type& name) {
  if (name.size() < 4) return false;
  std::string tail;
  for (std::size_t k = name.size() - 4; k < name.size(); ++k) {
    // Going through the unsigned type keeps a negative char from being sign-extended to a huge
    // value. Anything from 0x80 up becomes one filler byte that occurs in none of the three
    // extensions, so a wide character can't be cut down to a matching letter.
    const auto c = static_cast<unsigned long>(static_cast<std::make_unsigned_t<fs::path::value_type>>(name[k]));
    tail.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c < 0x80 ? static_cast<char>(c) : '\x80');
  }
  return tail == ".wav" || tail == ".csv" || tail == ".npz";
}

// Appends the matching files of this folder first, then those of its subfolders, depth first.
// Nothing is sorted: within a folder the order is whatever the directory iterator yields.
void walk(const fs::path& folder, std::vector<fs::path>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;  // unreadable, missing or not a folder: skipped
  std::vector<fs::path> subfolders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A read error in mid-listing ends this folder only; files already found stay, and the
    // subfolders seen so far are still walked.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // A link to a folder counts as a folder (so it is no input), but it is
    // not walked.
    if (entry.is_directory(kind_ec)) {
      std::error_code link_ec;
      // Not following links also keeps a link that points back to a parent folder from causing
      // endless recursion.
      if (!entry.is_symlink(link_ec)) subfolders.push_back(entry.path());
      continue;
    }
    // Only the name is tested here. An entry that can't be read as a signal is still listed and
    // later becomes a failed entry of the batch.
    if (has_signal_extension(entry.path().filename().native())) found.push_back(entry.path());
  }
  for (const fs::path& sub : subfolders) walk(sub, found);
}

// Creates a folder with its missing parents; an existing folder (or a link to
// one) is used as it is. Something else already standing at the path is
// refused with "File exists", and an empty path names no folder at all.
void make_folders(const fs::path& p) {
  if (p.empty()) throw FileNotFoundError(errno_text(ENOENT) + ": ''");
  std::error_code ec;
  // Follows links, which is why a link to a folder passes the next test. With the error code a
  // missing path is reported through the status and does not throw.
  const fs::file_status st = fs::status(p, ec);
  if (fs::is_directory(st)) return;
  if (fs::exists(st)) raise_os_error(EEXIST, core::path_text(p));
  fs::create_directories(p);
}

// Reads the number before the first blank of a time text ("1.25 seconds").
double seconds_of(const Value& entry) {
  // Reverses detail::time_text: "1.25 seconds" is cut at the blank and gives 1.25. Text without a
  // blank is converted whole, a plain number is taken as it is, and a missing or null entry counts
  // as 0.
  const Value* t = core::find(entry, "analysis_time");
  if (t == nullptr || t->is_null()) return 0.0;
  if (t->is_string()) {
    const std::string& s = t->get_ref<const std::string&>();
    return core::to_double(Value(s.substr(0, s.find(' '))));
  }
  return core::to_double(*t);
}

// An exclusive, owner-only folder in the system's temporary area, removed
// with its contents when the object goes.
class TemporaryFolder {
 public:
  TemporaryFolder() {
#ifdef _WIN32
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      const fs::path p = base / ("tonewell-files-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns false without an error when the folder already exists, so a name
      // in use leads to a new draw and is never shared.
      if (fs::create_directory(p, ec)) {
        path_ = p;
        break;
      }
      // Gives up at the 101st failed try. An empty error code means that the name was taken, hence
      // EEXIST.
      if (attempt >= 100) raise_os_error(ec ? ec.value() : EEXIST, core::path_text(p));
    }
#else
    // mkdtemp overwrites the six X characters in place and creates the folder with mode 0700, so
    // it needs a writable buffer, which holds the final path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "tonewell-files-XXXXXX").native();
    if (::mkdtemp(tmpl.data()) == nullptr) raise_os_error(errno, core::decode_os_bytes(tmpl));
    path_ = tmpl;
#endif
  }
  ~TemporaryFolder() {
    std::error_code ec;
#ifdef _WIN32
    // Copies keep their read-only attribute, which would stop the removal.
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code perm_ec;
      fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, perm_ec);
    }
#endif
    // The error code form does not report a failed removal by throwing, which in a destructor
    // would end the program.
    fs::remove_all(path_, ec);
  }
  // A copy would be a second owner, and the first destructor to run would delete the folder under
  // the other.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// ------------------------------------------------------------------ pieces

namespace detail {

// Copies contents, permission bits and times, replacing the contents of an existing destination.
// Folders and special files are refused. In the POSIX branch the type check is made on the open
// descriptor, so the file examined is the very one that is read.
void copy_regular_file(const fs::path& src, const fs::path& dst) {
#ifdef _WIN32
  const fs::file_status st = fs::status(src);
  if (fs::is_directory(st)) raise_os_error(EISDIR, core::path_text(src));
  if (!fs::is_regular_file(st)) throw OSError("not a regular file: " + core::path_text(src));
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  fs::permissions(dst, st.permissions());
  fs::last_write_time(dst, fs::last_write_time(src));
#else
  // Closes the descriptor on each way out, including the throws below. errno is passed to
  // raise_os_error before unwinding starts, so the close can't change the reported code.
  struct Fd {
    int fd = -1;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Non-blocking, so that a named pipe is refused instead of waited on.
  Fd in{::open(src.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (in.fd < 0) raise_os_error(errno, core::path_text(src));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) raise_os_error(errno, core::path_text(src));
  // Opening a folder read-only succeeds on POSIX, so it has to be caught here and not by the open.
  if (S_ISDIR(st.st_mode)) raise_os_error(EISDIR, core::path_text(src));
  if (!S_ISREG(st.st_mode)) throw OSError("not a regular file: " + core::path_text(src));
  const int flags = ::fcntl(in.fd, F_GETFL);
  // The flag was needed only for the open; the read loop below expects ordinary blocking reads.
  if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

  // The umask may remove bits from this creation mode, and an existing file keeps its old one; the
  // fchmod after the copy settles both cases.
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777)};
  if (out.fd < 0) raise_os_error(errno, core::path_text(dst));
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the call before any data was read, so it is simply repeated.
      if (errno == EINTR) continue;
      raise_os_error(errno, core::path_text(src));
    }
    if (n == 0) break;
    // write may accept less than it was offered. If 65536 bytes were read and 40000 are taken, the
    // next call starts at offset 40000 with 25536 left.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        raise_os_error(errno, core::path_text(dst));
      }
      done += w;
    }
  }
  // Comes after the writing because a write can clear the set-user-ID and set-group-ID bits, and
  // because fchmod ignores the umask: a 0664 source created as 0644 under umask 022 becomes 0664
  // again.
  if (::fchmod(out.fd, st.st_mode & 07777) != 0) raise_os_error(errno, core::path_text(dst));
  // Set after the last write, which would otherwise replace the modification time with the current
  // one.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.fd, times) != 0) raise_os_error(errno, core::path_text(dst));
  const int fd = out.fd;
  // Closed by hand because close can still report a failed write, which the destructor would drop.
  // Clearing the member first prevents a second close of a number that may have been reused by
  // then.
  out.fd = -1;
  if (::close(fd) != 0) raise_os_error(errno, core::path_text(dst));
#endif
}

utils::io::LoadedSignal load_input(const fs::path& input_path, std::optional<double> fs) {
  return traced("load_signal", [&] { return utils::io::load_signal(input_path.string(), fs); });
}

Value analyse(const utils::io::LoadedSignal& signal, const std::string& detection_mode) {
  return traced("analyze_noise", [&] {
    // Held in a local so that the memory release runs after the analysis has finished and before
    // the result is handed on.
    Value analysis = ai_noise_analyzer::infer::analyze_noise(signal.samples, signal.fs, std::nullopt, detection_mode);
    core::release_kept_large();  // the design that follows has no use for the analysis' arena
    return analysis;
  });
}

// The order is fixed by the data: the measurement needs the design, and the evaluation needs both.
// The returned design carries the other two under "metrics" and "spec_evaluation", so a single
// JSON file holds all three.
Value design_and_judge(const Value& analysis, const utils::io::LoadedSignal& signal, const Value& user_spec) {
  Value design = traced("auto_design_from_analysis", [&] {
    return filter_designer::auto_design::auto_design_from_analysis(analysis, signal.fs, user_spec);
  });
  // The measurement sees the samples flattened row by row.
  Value metrics = traced("verify_filter_performance", [&] {
    return filter_designer::verify::verify_filter_performance(design, analysis, signal.fs,
                                                              std::span<const float>(signal.samples.values));
  });
  // Copied, not moved, since build_spec_evaluation still reads metrics.
  design["metrics"] = metrics;
  Value evaluation =
      traced("build_spec_evaluation", [&] { return filter_designer::verify::build_spec_evaluation(design, metrics); });
  design["spec_evaluation"] = std::move(evaluation);
  return design;
}

// seconds_of reads this text back up to the blank, so a change of format must be made in both
// places.
std::string time_text(double seconds) { return core::format_fixed(seconds, 2) + " seconds"; }

// Gives local time without a zone offset, and with six decimals only when the microseconds are not
// zero.
std::string iso_timestamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast truncates towards zero, so times before 1970 leave a negative remainder. For
  // -0.25 s, secs is 0 and micros -250000; the correction gives -1 s and 750000, the same instant
  // with a fraction that can be printed.
  if (micros < 0) {
    micros += 1000000;
    secs -= seconds(1);
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &tt);
#else
  localtime_r(&tt, &local);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (micros != 0) {
    const std::string digits = std::to_string(micros);
    out += '.';
    // Pads on the left to six digits: 1500 microseconds become ".001500", not ".1500".
    out.append(6 - digits.size(), '0');
    out += digits;
  }
  return out;
}

// Case matters here, unlike in the input search: "plot.PNG" is not listed.
bool is_listed_output(std::string_view name) {
  for (std::string_view suffix : {".json", ".pdf", ".h", ".c", ".png"}) {
    if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

std::string stem_of(std::string_view base_name) {
  return std::string(base_name.substr(0, stem_length(base_name)));
}

std::vector<fs::path> find_inputs(const fs::path& input_dir) {
  std::vector<fs::path> found;
  walk(input_dir, found);
  return found;
}

}  // namespace detail

// ------------------------------------------------------------------ drivers

Value run_analysis_and_design(const fs::path& input_path, const fs::path& output_dir, bool generate_pdf,
                              bool generate_c_code, const std::string& detection_mode, const Value& user_spec,
                              std::ostream& plot_errors) {
  // Taken before the folder is made, so the reported time covers all the steps up to the optional
  // C header, but not the listing of the folder.
  const Clock::time_point start = Clock::now();
  try {
    return traced("run_analysis_and_design", [&] {
      traced("create the output folder", [&] { make_folders(output_dir); });
      const utils::io::LoadedSignal signal = detail::load_input(input_path);
      const Value analysis = detail::analyse(signal, detection_mode);
      const fs::path analysis_path = output_dir / "noise_analysis.json";
      // Written before the design starts, so the analysis stays on disk when a later step fails.
      // The report also takes the paths of both JSON files, which therefore have to exist by then.
      traced("write noise_analysis.json", [&] { core::write_json_file(analysis_path, analysis); });
      const Value design = detail::design_and_judge(analysis, signal, user_spec);
      const fs::path design_path = output_dir / "design_result.json";
      traced("write design_result.json", [&] { core::write_json_file(design_path, design); });

      // A view into signal, which must stay alive until the plots and the report are done.
      const std::span<const float> samples(signal.samples.values);
      traced("generate_all_plots", [&] {
        plot_generator::generate_all_plots(design, analysis, signal.fs, samples, output_dir, plot_errors);
      });
      if (generate_pdf) {
        traced("generate_pdf", [&] {
          generate_pdf_report(analysis_path, design_path, output_dir / "report.pdf", output_dir, signal.fs, samples,
                              core::base_name_text(input_path));
        });
      }
      if (generate_c_code) {
        traced("generate_c_header", [&] { generate_c_header(design, signal.fs, output_dir); });
      }
      const double elapsed = seconds_since(start);

      Value files = Value::array();
      traced("list the output folder", [&] {
        // Lists what the folder holds now, without descending into subfolders. As an existing
        // folder is reused, matching files from earlier runs appear as well.
        for (const fs::directory_entry& entry : fs::directory_iterator(output_dir)) {
          std::string name = core::base_name_text(entry.path());
          if (detail::is_listed_output(name)) files.push_back(std::move(name));
        }
      });

      Value r = Value::object();
      r["success"] = true;
      r["input_file"] = core::base_name_text(input_path);
      r["output_dir"] = core::path_text(output_dir);
      r["output_files"] = std::move(files);
      r["analysis_time"] = detail::time_text(elapsed);
      r["detection_mode"] = detection_mode;
      r["sampling_rate"] = signal.fs;
      r["signal_length"] = static_cast<std::int64_t>(signal.samples.n_samples());
      return r;
    });
  } catch (const std::exception& e) {
    // Files written before the failure are left in place.
    return failure_record(e, detection_mode);
  }
}

namespace {

// The outcomes of a batch, one entry a file in input order.
struct BatchTally {
  // Both successes and failures go into entries; failed_files repeats just the name and error of
  // the failures for the returned record.
  Value entries = Value::array();
  Value failed_files = Value::array();
  std::int64_t processed = 0, failed = 0;

  void fail(const std::string& file, const Value& error) {
    ++failed;
    Value f = Value::object();
    f["file"] = file;
    f["error"] = error;
    failed_files.push_back(std::move(f));
    Value e = Value::object();
    e["file"] = file;
    e["success"] = false;
    e["error"] = error;
    entries.push_back(std::move(e));
  }
};

// One input of a batch: the single-file run in a subfolder named after the
// file's stem, and its entry.
void process_batch_input(const fs::path& input, const std::string& file, const fs::path& output_dir,
                         bool generate_pdf, bool generate_c_code, const std::string& detection_mode,
                         const Value& user_spec, std::ostream& plot_errors, BatchTally& tally) {
  // Kept in the platform's own character type, so the folder name needs no conversion. Inputs with
  // the same stem, such as a.wav and a.csv, share the subfolder "a", where the later run writes to
  // the same file names.
  const fs::path::string_type name = input.filename().native();
  const fs::path::string_type stem = name.substr(0, stem_length(std::basic_string_view<fs::path::value_type>(name)));
  const fs::path subfolder = output_dir / fs::path(stem);
  // A failure here is thrown and reaches the per-file handler of batch_process, whereas a failure
  // inside the run comes back as a record. Both end in tally.fail.
  make_folders(subfolder);
  const Value result =
      run_analysis_and_design(input, subfolder, generate_pdf, generate_c_code, detection_mode, user_spec, plot_errors);
  if (result.at("success").get<bool>()) {
    ++tally.processed;
    const auto copied = [&](const char* key) {
      const Value* v = core::find(result, key);
      // A missing key becomes null in the entry.
      return v ? *v : Value();
    };
    Value e = Value::object();
    e["file"] = file;
    e["success"] = true;
    // Relative to the batch's output folder, unlike the output_dir of a single run.
    e["output_dir"] = core::path_text(fs::path(stem));
    e["sampling_rate"] = copied("sampling_rate");
    e["signal_length"] = copied("signal_length");
    e["analysis_time"] = copied("analysis_time");
    tally.entries.push_back(std::move(e));
  } else {
    const Value* error = core::find(result, "error");
    tally.fail(file, error == nullptr ? Value("Unknown error")
                     : error->is_string() ? Value(core::decode_os_bytes(error->get_ref<const std::string&>()))
                                          : *error);
  }
}

// The mean analysis time of the successful entries.
std::string average_analysis_time(const Value& entries, std::int64_t processed) {
  // Adds the times as printed, already rounded to two decimals: "1.20 seconds" and "0.50 seconds"
  // over two files give "0.85 seconds". The caller must ensure that processed is above zero.
  double sum = 0.0;
  for (const Value& e : entries) {
    if (core::is_truthy(core::get_or(e, "success", core::none_value()))) sum += seconds_of(e);
  }
  return detail::time_text(sum / static_cast<double>(processed));
}

}  // namespace

Value batch_process(const fs::path& input_dir, const fs::path& output_dir, bool generate_pdf, bool generate_c_code,
                    const std::string& detection_mode, const Value& user_spec,
                    const ProgressCallback& progress_callback, std::ostream& plot_errors) {
  const Clock::time_point start = Clock::now();
  try {
    return traced("batch_process", [&] {
      traced("create the output folder", [&] { make_folders(output_dir); });
      // The list is complete before the first result is written, so an output folder inside the
      // input folder can't feed new files into the same batch.
      const std::vector<fs::path> inputs = detail::find_inputs(input_dir);
      // An empty search returns early: no batch_summary.json is written, and the record holds only
      // these two fields.
      if (inputs.empty()) {
        Value r = Value::object();
        r["success"] = false;
        r["error"] = std::string(detail::kNothingFound);
        return r;
      }
      const auto total = static_cast<std::int64_t>(inputs.size());
      Value summary = Value::object();
      summary["total_files"] = total;
      summary["processed_files"] = Value::array();
      summary["detection_mode"] = detection_mode;
      summary["timestamp"] = detail::iso_timestamp(Clock::now());
      BatchTally tally;

      for (std::int64_t position = 1; position <= total; ++position) {
        const fs::path& input = inputs[static_cast<std::size_t>(position - 1)];
        // Called before the input is handled, with positions counted from 1. It stands outside the
        // inner try, so a standard exception from the callback ends the whole batch with a failure
        // record.
        if (progress_callback) traced("progress_callback", [&] { progress_callback(position, total); });
        const std::string file = core::base_name_text(input);
        // Confines an error to its input: it is tallied and the loop goes on.
        try {
          traced("input " + file, [&] {
            process_batch_input(input, file, output_dir, generate_pdf, generate_c_code, detection_mode, user_spec,
                                plot_errors, tally);
          });
        } catch (const std::exception& e) {
          tally.fail(file, Value(core::decode_os_bytes(e.what())));
        }
      }

      // From here on the entries live in summary, which is why the average below reads them from
      // there and not from tally.
      summary["processed_files"] = std::move(tally.entries);
      summary["processed_count"] = tally.processed;
      summary["failed_count"] = tally.failed;
      summary["total_time"] = detail::time_text(seconds_since(start));
      // Guards the division by the count; when no input succeeded, the key is left out of the
      // summary.
      if (tally.processed > 0) {
        traced("average_analysis_time", [&] {
          summary["average_analysis_time"] = average_analysis_time(summary["processed_files"], tally.processed);
        });
      }
      const fs::path summary_path = output_dir / "batch_summary.json";
      traced("write batch_summary.json", [&] { core::write_json_file(summary_path, summary); });

      Value r = Value::object();
      // Means that the batch ran to its end, even if each input failed; failed_count tells the two
      // apart.
      r["success"] = true;
      r["processed_count"] = tally.processed;
      r["failed_count"] = tally.failed;
      r["failed_files"] = std::move(tally.failed_files);
      // Measured again, so this value includes the writing of the summary and can exceed the one
      // stored in the file.
      r["total_time"] = detail::time_text(seconds_since(start));
      r["summary_path"] = core::path_text(summary_path);
      r["detection_mode"] = detection_mode;
      r["total_files_found"] = total;
      return r;
    });
  } catch (const std::exception& e) {
    return failure_record(e, detection_mode);
  }
}

Value process_direct_files(const std::vector<fs::path>& file_paths, const fs::path& output_dir, bool generate_pdf,
                           bool generate_c_code, const std::string& detection_mode, const Value& user_spec,
                           std::ostream& plot_errors) {
  // Must outlive the batch_process call below, which reads the copies. It is removed on return and
  // also when a copy throws.
  const TemporaryFolder temp;
  for (const fs::path& p : file_paths) {
    std::error_code ec;
    // With the error code, a path whose state can't be determined also yields false and is
    // skipped.
    if (!fs::exists(p, ec)) continue;  // a missing path is skipped
    try {
      // Copies lie flat under their base names, so a/x.wav and b/x.wav have the same destination,
      // and the later copy overwrites the earlier.
      detail::copy_regular_file(p, temp.path() / p.filename());
    } catch (Error&) {
      // Project errors pass unchanged; others, such as filesystem_error, are handed to the
      // conversion. Either way the first failed copy stops the call before any file is analysed.
      throw;
    } catch (...) {
      rethrow_as_tonewell_error();
    }
  }
  // The empty callback turns progress reports off. Copies without a signal extension are ignored
  // by the search, so a list with no usable file ends in the batch's nothing-found record.
  return batch_process(temp.path(), output_dir, generate_pdf, generate_c_code, detection_mode, user_spec, {},
                       plot_errors);
}

}  // namespace tonewell::api::cli
