// A simulated disk under one database file, for power-loss tests.
//
// A killed process leaves its dirty pages in the page cache, and the kernel still writes them;
// a power cut loses everything that no flush made durable, and a page being written may be
// torn. This disk stands in for the medium. Installed as the engine's flush seam, it keeps the
// file image that the completed flushes made durable (the durable image), and at chosen
// moments it records what the page cache holds beyond it. A power cut at a moment leaves the
// durable image, plus any subset of the pages written since, one of them possibly torn at a
// sector boundary, and either the durable length of the file or its cached one; and, since the
// kernel writes back pages whenever it likes, pages as they were at an earlier moment that no
// flush has superseded since. cutFile() builds such a file.
//
// Durability follows the seam's contract: a flush makes durable the range it was asked to
// write, as the view holds it when it runs, and the file's length; nothing else is promised.
// A commit's first flush leaves out the header page; every other flush writes the whole view.
// The page cache is read through a descriptor
// of the disk's own, so that moments can also be taken while the database is closed.
//
// Generations: the workload numbers its commits (0 = the file as the disk found it) and tells
// the disk when one begins and when it returned. A commit switches committedRoot once, between
// its two flushes; the disk sees each switch in the page cache, so it knows which generation
// the cached committed state is and which one the durable image holds.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/database.h"
#include "engine/storage/layout.h"

namespace powerloss {

constexpr std::uint32_t pageSize = 4096;   // the unit in which the kernel writes back
constexpr std::uint32_t sectorSize = 512;  // the unit that a power cut never tears

// Page contents by page number; every page holds pageSize bytes.
using Pages = std::map<std::uint32_t, std::string>;

// The page of image at number page; bytes beyond the image read as zero.
inline std::string pageOf(const std::string& image, std::uint32_t page) {
  std::uint64_t at = std::uint64_t(page) * pageSize;
  std::string bytes = at < image.size() ? image.substr(at, pageSize) : std::string();
  bytes.resize(pageSize, '\0');
  return bytes;
}

// Writes pages into image, as far as image reaches.
inline void overlay(std::string& image, const Pages& pages) {
  for (const auto& [page, bytes] : pages) {
    std::uint64_t at = std::uint64_t(page) * pageSize;
    if (at < image.size())
      std::memcpy(image.data() + at, bytes.data(),
                  std::min<std::uint64_t>(pageSize, image.size() - at));
  }
}

// The committedRoot that an image's header names; 0 for an image without a header.
inline std::uint32_t committedRootOf(const std::string& image) {
  dbFileHeader h{};
  if (image.size() >= sizeof h) std::memcpy(&h, image.data(), sizeof h);
  return h.committedRoot;
}

// What a flush was for, as the disk tells it from the header and the workload's phase.
enum class FlushKind {
  layout,        // a new file laid out, before it is marked initialized
  initialized,   // a new file marked initialized
  dirtyMark,     // the first change of a clean file: dirty went from 0 to 1
  commitFirst,   // a commit's flush before its root switch
  commitSecond,  // a commit's flush after its root switch
  close,         // the flush of a clean close, before dirty becomes 0
  other,
};

inline const char* describe(FlushKind kind) {
  switch (kind) {
    case FlushKind::layout: return "flush of a new file's layout";
    case FlushKind::initialized: return "flush that marks a new file initialized";
    case FlushKind::dirtyMark: return "flush of the dirty mark";
    case FlushKind::commitFirst: return "first flush of a commit";
    case FlushKind::commitSecond: return "second flush of a commit";
    case FlushKind::close: return "flush at close";
    case FlushKind::other: break;
  }
  return "other flush";
}

// What the workload is doing, as far as the disk needs it to name a flush.
enum class Phase { work, commit, close };

struct Flush {
  FlushKind kind;
  std::shared_ptr<const Pages> pages;  // the pages it made durable whose content changed
  std::uint64_t length;                // the durable length after it
};

// A moment at which the power may go.
struct Moment {
  std::string label;
  std::size_t flushes = 0;  // flushes completed before it: the durable image is theirs
  // Flushes before it that wrote: a write-back of the kernel between two moments with the
  // same count was superseded by no flush.
  std::size_t writes = 0;
  std::uint64_t length = 0;            // the file's length in the page cache
  std::shared_ptr<const Pages> pages;  // cached pages that differ from the durable image
  std::uint32_t durableRoot = 0;       // committedRoot of the durable image
  int durableGeneration = 0;           // the generation of the durable image's committed state
  int cachedGeneration = 0;            // the generation of the cached committed state
};

// What of the page cache reached the medium in one power cut.
struct Cut {
  bool cachedLength = false;  // the cached length survived (else the durable one)
  std::uint32_t total = 0;    // cached pages of the moment inside the surviving length
  std::uint32_t written = 0;  // of them, those that reached the medium whole
  // The kernel wrote back pages at an earlier moment with the same durable image, as they
  // were then (the moment's pages overwrite them). -1: none.
  long earlier = -1;
  std::uint32_t earlierWritten = 0;
  bool torn = false;  // one page of the moment reached the medium torn
  std::uint32_t tornPage = 0;
  std::uint32_t tornAt = 0;  // the offset in the page where old and new sectors meet
  bool newFirst = false;     // the sectors before tornAt are new, the rest old

  std::string describe() const {
    std::string text = std::to_string(written) + " of " + std::to_string(total) +
                       " cached pages written, the " + (cachedLength ? "cached" : "durable") +
                       " length";
    if (earlier >= 0) {
      text += ", " + std::to_string(earlierWritten) + " pages written back at moment " +
              std::to_string(earlier);
    }
    if (torn) {
      text += ", page " + std::to_string(tornPage) + " torn at " + std::to_string(tornAt) +
              (newFirst ? " (new, then old)" : " (old, then new)");
    }
    return text;
  }
};

// The file that a power cut leaves: the first `length` bytes of the durable image (zeros
// beyond it), with `pages` written over them.
struct CutFile {
  std::uint64_t length = 0;
  Pages pages;

  // The committedRoot that the file's header names.
  std::uint32_t committedRoot(const std::string& durable) const {
    auto header = pages.find(0);
    return committedRootOf(header != pages.end() ? header->second : durable);
  }

  // Writes the file at path; false when that fails.
  bool write(const std::string& durable, const std::string& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::uint64_t kept = std::min<std::uint64_t>(length, durable.size());
    bool ok = writeAt(fd, durable.data(), kept, 0) && ::ftruncate(fd, off_t(length)) == 0;
    for (const auto& [page, bytes] : pages) {
      const std::uint64_t at = std::uint64_t(page) * pageSize;
      ok = ok && writeAt(fd, bytes.data(), std::min<std::uint64_t>(pageSize, length - at), at);
    }
    return ::close(fd) == 0 && ok;
  }

 private:
  static bool writeAt(int fd, const char* data, std::uint64_t n, std::uint64_t at) {
    while (n > 0) {
      ssize_t done = ::pwrite(fd, data, n, off_t(at));
      if (done <= 0) return false;
      data += done;
      n -= std::uint64_t(done);
      at += std::uint64_t(done);
    }
    return true;
  }
};

// A random subset of the pages (those inside length): all, none, one, all but one, or a
// share of them; *total counts those inside length.
inline Pages someOf(const Pages& pages, std::uint64_t length, std::mt19937_64& random,
                    std::uint32_t* total = nullptr) {
  std::vector<const Pages::value_type*> candidates;
  for (const auto& entry : pages)
    if (std::uint64_t(entry.first) * pageSize < length) candidates.push_back(&entry);
  if (total != nullptr) *total = static_cast<std::uint32_t>(candidates.size());
  const double n = std::max<double>(1, double(candidates.size()));
  const double shares[] = {0, 1 / n, 0.25, 0.5, 0.75, 1 - 1 / n, 1};
  std::bernoulli_distribution survives(shares[random() % std::size(shares)]);
  Pages chosen;
  for (const auto* entry : candidates)
    if (survives(random)) chosen.insert(*entry);
  return chosen;
}

// The file that a power cut at moments[at] leaves, with durable its durable image; random
// chooses what of the page cache survives, and cut describes it.
inline CutFile cutFile(const std::string& durable, const std::vector<Moment>& moments,
                       std::size_t at, std::mt19937_64& random, Cut& cut) {
  const Moment& m = moments[at];
  cut = Cut();
  CutFile file;
  file.length = durable.size();
  if (m.length != durable.size() && random() % 2 == 0) {
    cut.cachedLength = true;
    file.length = m.length;
  }
  // Half of the cuts follow a write-back at an earlier moment that no flush superseded.
  std::size_t first = at;
  while (first > 0 && moments[first - 1].writes == m.writes) first--;
  if (first < at && random() % 2 == 0) {
    cut.earlier = long(first + random() % (at - first));
    file.pages = someOf(*moments[std::size_t(cut.earlier)].pages, file.length, random);
    cut.earlierWritten = static_cast<std::uint32_t>(file.pages.size());
  }
  Pages written = someOf(*m.pages, file.length, random, &cut.total);
  cut.written = static_cast<std::uint32_t>(written.size());
  if (cut.total > 0 && random() % 2 == 0) {
    cut.torn = true;
    std::vector<std::uint32_t> candidates;
    for (const auto& entry : *m.pages)
      if (std::uint64_t(entry.first) * pageSize < file.length) candidates.push_back(entry.first);
    cut.tornPage = candidates[random() % candidates.size()];
    cut.tornAt = sectorSize * std::uint32_t(1 + random() % (pageSize / sectorSize - 1));
    cut.newFirst = random() % 2 == 0;
    auto before = file.pages.find(cut.tornPage);
    std::string mixed = before != file.pages.end() ? before->second : pageOf(durable, cut.tornPage);
    const std::string& fresh = m.pages->at(cut.tornPage);
    if (cut.newFirst)
      std::memcpy(mixed.data(), fresh.data(), cut.tornAt);
    else
      std::memcpy(mixed.data() + cut.tornAt, fresh.data() + cut.tornAt, pageSize - cut.tornAt);
    cut.written -= std::uint32_t(written.erase(cut.tornPage));
    written.emplace(cut.tornPage, std::move(mixed));
  }
  for (auto& [page, bytes] : written) file.pages[page] = std::move(bytes);
  return file;
}

// The generation that the file of a cut at m must hold: the durable one, unless the cut wrote
// the header with the root switch of the commit in progress.
inline int generationOf(const CutFile& file, const std::string& durable, const Moment& m) {
  return file.committedRoot(durable) == m.durableRoot ? m.durableGeneration : m.cachedGeneration;
}

class Disk {
 public:
  // The durable image starts as the file at path holds it now.
  explicit Disk(const std::string& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) readCache();
    baseline = view;
    durable = baseline;
    look();
  }
  ~Disk() {
    uninstall();
    if (fd >= 0) ::close(fd);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // Whether the file could be opened.
  bool isReady() const { return fd >= 0; }

  // Takes the flush seam: from now on the engine's flushes reach only this disk; the real
  // file is left to the kernel. Requires: no database is open.
  void install() {
    previousFlush = dbStorageSeamsInUse().file.flushFile;
    active = this;
    dbStorageSeamsInUse().file.flushFile = &flushThroughActiveDisk;
  }
  void uninstall() {
    if (active != this) return;
    dbStorageSeamsInUse().file.flushFile = previousFlush;
    active = nullptr;
  }

  // A fault that shows an ordering matters: flushes of this kind make nothing durable.
  void dropFlushesOf(FlushKind kind) {
    dropping = true;
    dropped = kind;
  }
  // The first moment at which a dropped flush can matter: the one before it (0 when none
  // was dropped).
  std::size_t firstFaultyMoment() const { return faultyFrom; }
  // A fault: no flush makes the file's length durable.
  void keepLengthVolatile() { lengthVolatile = true; }

  // Names the workload's step; moment labels begin with it.
  void setStep(const std::string& name) { step = name; }

  void setPhase(Phase p) {
    look();
    phase = p;
  }
  // The workload's commit of generation g begins; its root switch is still to come.
  void beginCommit(int g) {
    look();
    pendingGeneration = g;
    phase = Phase::commit;
  }
  // The commit of generation g returned: from now on every power cut must leave it.
  void commitReturned(int g) {
    look();
    returnedGeneration = g;
    phase = Phase::work;
  }

  // Records a moment at which the power may go.
  void moment(const std::string& what) {
    look();
    const std::string label = step + ": " + what;
    Moment m;
    m.label = label;
    m.flushes = flushes.size();
    m.writes = writes;
    m.length = readCache();
    m.pages = std::make_shared<const Pages>(changedPages(0, m.length));
    m.durableRoot = committedRootOf(durable);
    m.durableGeneration = durableGeneration;
    m.cachedGeneration = cachedGeneration;
    if (durableGeneration < returnedGeneration) {
      violations.push_back(
          label + ": the commit of generation " + std::to_string(returnedGeneration) +
          " returned, but the durable image holds generation " + std::to_string(durableGeneration));
    }
    recorded.push_back(std::move(m));
  }

  const std::vector<Moment>& moments() const { return recorded; }
  const std::vector<Flush>& flushLog() const { return flushes; }
  // Moments at which a power cut would lose a commit that had returned.
  const std::vector<std::string>& durabilityViolations() const { return violations; }
  const std::string& baselineImage() const { return baseline; }

  // Moves image, the durable image after `from` flushes, on to the one after `to` flushes.
  void advance(std::string& image, std::size_t from, std::size_t to) const {
    for (std::size_t i = from; i < to; i++) {
      image.resize(flushes[i].length, '\0');
      overlay(image, *flushes[i].pages);
    }
  }

 private:
  static int flushThroughActiveDisk(dbFile& file, std::uint32_t from, std::uint32_t to) {
    return active->flush(file, from, to);
  }

  // What a flush makes durable, by the seam's contract (engine/storage/seams.h): the pages
  // that bytes [from, to) touch.
  int flush(dbFile& file, std::uint64_t from, std::uint64_t to) {
    const std::uint32_t dirtyBefore = seenDirty;
    const bool switched = look();
    FlushKind kind = FlushKind::other;
    if (seenInitialized != 1)
      kind = FlushKind::layout;
    else if (durableInitialized() != 1)
      kind = FlushKind::initialized;
    else if (switched)
      kind = FlushKind::commitSecond;
    else if (dirtyBefore == 0 && seenDirty == 1)
      kind = FlushKind::dirtyMark;
    else if (phase == Phase::commit)
      kind = FlushKind::commitFirst;
    else if (phase == Phase::close)
      kind = FlushKind::close;
    moment(std::string("before the ") + describe(kind) + " #" + std::to_string(flushes.size() + 1));

    Flush f{kind, std::make_shared<const Pages>(), durable.size()};
    if (dropping && kind == dropped && !droppedAny) {
      droppedAny = true;
      faultyFrom = recorded.size() - 1;  // the moment just taken
    }
    if (!(dropping && kind == dropped)) {
      writes++;
      const std::uint64_t length = readCache();
      if (!lengthVolatile) f.length = length;
      durable.resize(f.length, '\0');
      to = std::min<std::uint64_t>(to, file.getSize());
      if (from == 0 && to >= length) {
        f.pages = recorded.back().pages;  // the whole view, as the moment just taken has it
      } else {
        f.pages = std::make_shared<const Pages>(changedPages(from, std::min(to, length)));
      }
      overlay(durable, *f.pages);
      durableGeneration =
          committedRootOf(durable) == cachedRoot ? cachedGeneration : previousGeneration;
    }
    flushes.push_back(std::move(f));
    return 0;
  }

  // Reads the cached header. A commit switches its committedRoot once; the switch is seen
  // at the next look, which comes before the commit's second flush completes. Returns
  // whether this look saw a switch.
  bool look() {
    dbFileHeader h;
    if (::pread(fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return false;
    seenDirty = h.dirty;
    seenInitialized = h.initialized;
    if (h.committedRoot == cachedRoot) return false;
    cachedRoot = h.committedRoot;
    previousGeneration = cachedGeneration;
    cachedGeneration = pendingGeneration;
    return true;
  }

  std::uint32_t durableInitialized() const {
    dbFileHeader h{};
    if (durable.size() >= sizeof h) std::memcpy(&h, durable.data(), sizeof h);
    return h.initialized;
  }

  std::uint64_t lengthOf() const {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  }

  // Reads the whole file as the page cache holds it into view; returns its length.
  std::uint64_t readCache() {
    view.resize(lengthOf());
    std::uint64_t done = 0;
    while (done < view.size()) {
      ssize_t n = ::pread(fd, view.data() + done, view.size() - done, off_t(done));
      if (n <= 0) break;
      done += std::uint64_t(n);
    }
    view.resize(done);
    return done;
  }

  // The pages of view inside [from, to) that differ from the durable image (which reads as
  // zero beyond its end).
  Pages changedPages(std::uint64_t from, std::uint64_t to) const {
    static const char zeros[pageSize] = {};
    Pages pages;
    for (std::uint64_t at = from - from % pageSize; at < to; at += pageSize) {
      const std::uint64_t n = std::min<std::uint64_t>(pageSize, view.size() - at);
      const std::uint64_t old =
          at < durable.size() ? std::min<std::uint64_t>(n, durable.size() - at) : 0;
      const bool same =
          (old == 0 || std::memcmp(view.data() + at, durable.data() + at, old) == 0) &&
          (n == old || std::memcmp(view.data() + at + old, zeros, n - old) == 0);
      if (same) continue;
      std::string page(view.data() + at, n);
      page.resize(pageSize, '\0');
      pages.emplace(std::uint32_t(at / pageSize), std::move(page));
    }
    return pages;
  }

  inline static Disk* active = nullptr;

  int fd = -1;
  std::string baseline;
  std::string durable;
  std::string view;  // the file as the page cache held it at the last reading
  std::vector<Flush> flushes;
  std::size_t writes = 0;  // flushes that wrote
  std::vector<Moment> recorded;
  std::vector<std::string> violations;
  std::string step;
  int (*previousFlush)(dbFile&, std::uint32_t, std::uint32_t) = nullptr;
  Phase phase = Phase::work;
  bool dropping = false;
  FlushKind dropped = FlushKind::other;
  bool droppedAny = false;
  std::size_t faultyFrom = 0;
  bool lengthVolatile = false;
  std::uint32_t seenDirty = 0;        // the cached dirty word at the last look
  std::uint32_t seenInitialized = 0;  // the cached initialized word at the last look
  std::uint32_t cachedRoot = 0;       // the cached committedRoot at the last look
  int pendingGeneration = 0;          // the commit in progress (or the last one)
  int cachedGeneration = 0;           // generation of the cached committed state
  int previousGeneration = 0;         // the one before it
  int durableGeneration = 0;          // generation of the durable image's committed state
  int returnedGeneration = 0;         // the last commit that returned
};

}  // namespace powerloss
