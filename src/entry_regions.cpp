// quorvex_region_tables(source, rows, center, model, members, start, count,
// window, order, signed, threads, progress): the neighbour tables of regions
// of one stretch of a chromosome, read from the source (the description
// as_source() makes) through the model layer (source_open.h: centred on
// request, or through the covariate model of layer_args.h); rows are the
// stretch's 1-based source rows; region k is members[start[k] + 1], ...,
// members[start[k] + count[k]], 1-based positions in rows, increasing;
// window[k] its window in kept rows, 0 for every pair.
// Returns list(stat, nb, r, size, dropped, dropped_size): the regions'
// tables one after another (size rows each, nb and r column-major over all
// of them), rows as 1-based source rows; dropped likewise, dropped_size per
// region. For region_thresholds(), which validates everything first.
#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame.h"
#include "poll_r.h"
#include "result_list.h"
#include "result_tables.h"
#include "source_open.h"
#include "table_regions.h"
#include "terms_exit.h"

namespace {

std::vector<std::int64_t> whole_numbers(quorvex::Call& call, SEXP arg, std::int64_t lo,
                                        std::int64_t hi, const char* what) {
  quorvex::NumericVector v(call, arg);
  std::vector<std::int64_t> out(static_cast<std::size_t>(v.size()));
  for (R_xlen_t i = 0; i < v.size(); ++i) {
    const double d = v.data()[i];
    if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) || d != std::floor(d)) {
      throw std::invalid_argument(std::string(what) + " out of range");
    }
    out[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(d);
  }
  return out;
}

}  // namespace

extern "C" SEXP quorvex_region_tables(SEXP source, SEXP rows, SEXP center, SEXP model,
                                      SEXP members, SEXP start, SEXP count, SEXP window,
                                      SEXP order, SEXP is_signed, SEXP threads, SEXP progress) {
  return quorvex::run_entry([&](quorvex::Call& call) {
    const int nthreads = quorvex::as_int(call, threads);
    if (nthreads < 1) throw std::invalid_argument("threads must be at least 1");
    quorvex::RPoll poll(quorvex::as_int(call, progress) == 1);
    const quorvex::OpenSource src =
        quorvex::open_source(call, source, rows, center, model, nthreads, poll);
    const std::vector<std::int64_t>& picked = src.picked();
    const quorvex::RowSource* owned = &src.rows();
    const std::int64_t n = static_cast<std::int64_t>(picked.size());
    quorvex::RegionList list;
    list.members = whole_numbers(call, members, 1, n, "members");
    for (std::int64_t& m : list.members) m -= 1;
    const std::int64_t total = static_cast<std::int64_t>(list.members.size());
    list.start = whole_numbers(call, start, 0, total, "start");
    list.count = whole_numbers(call, count, 0, total, "count");

    list.window = whole_numbers(call, window, 0, INT_MAX, "window");
    quorvex::TreeOptions options;
    options.order = quorvex::as_int(call, order);
    options.signed_weights = quorvex::as_int(call, is_signed) == 1;
    options.second_score = quorvex::second_neighbour_score(
        options.signed_weights ? quorvex::Sides::one : quorvex::Sides::two);
    options.kernel.threads = nthreads;
    const std::vector<quorvex::NeighbourTable> tables =
        quorvex::region_tables(*owned, list, options, poll);
    poll.finish();

    std::vector<const quorvex::NeighbourTable*> each;
    for (const auto& t : tables) each.push_back(&t);
    const quorvex::TableColumns c = quorvex::table_columns(each, options.order, picked);
    auto len = [](const auto& v) { return static_cast<R_xlen_t>(v.size()); };
    return quorvex::result_list(
        call, {{"stat", len(c.stat), nullptr, c.stat.data(), 0},
               {"nb", len(c.nb), nullptr, c.nb.data(), 0},
               {"r", len(c.r), c.r.data(), nullptr, 0},
               {"size", len(c.size), nullptr, c.size.data(), 0},
               {"dropped", len(c.dropped), nullptr, c.dropped.data(), 0},
               {"dropped_size", len(c.dropped_size), nullptr, c.dropped_size.data(), 0}});
  });
}
