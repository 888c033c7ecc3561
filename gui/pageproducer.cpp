#include "gui/pageproducer.h"

#include <cstdio>
#include <optional>

#include "gui/errors.h"

namespace gui {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

struct Tag {
  std::string_view name;
  std::string_view params;
  std::size_t end;  // one past the closing ">"
};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

constexpr std::size_t kOpen = std::string_view::npos;

// For every position p of a text, where the parameter text of a tag that begins at p ends: the
// first ">" outside single or double quotes from p on, or kOpen when none follows. Built once,
// from the end backwards, so that rendering stays linear in the text's length even when many
// tags are left open (each would otherwise scan to the end again).
std::vector<std::size_t> closingBrackets(std::string_view text) {
  const std::size_t n = text.size();
  std::vector<std::size_t> close(n + 1, kOpen);
  std::size_t nextSingle = kOpen, nextDouble = kOpen;  // the next quote after p
  for (std::size_t p = n; p-- > 0;) {
    const char c = text[p];
    if (c == '>') {
      close[p] = p;
    } else if (c == '\'' || c == '"') {
      // The quoted part runs to the next quote of the same kind; the scan goes on after it.
      const std::size_t quoteEnd = c == '\'' ? nextSingle : nextDouble;
      close[p] = quoteEnd == kOpen ? kOpen : close[quoteEnd + 1];
    } else {
      close[p] = close[p + 1];
    }
    if (c == '\'') nextSingle = p;
    if (c == '"') nextDouble = p;
  }
  return close;
}

// Finds the tags of one text. The table of closing brackets is made on the first tag name found.
class TagFinder {
 public:
  explicit TagFinder(std::string_view text) : text_(text) {}

  // The tag that the "<" at text[at] opens, if it opens one.
  std::optional<Tag> parse(std::size_t at) {
    const std::size_t n = text_.size();
    std::size_t p = at + 1;
    while (p < n && isBlank(text_[p])) ++p;
    if (p >= n || text_[p] != '#') return std::nullopt;
    ++p;
    while (p < n && isBlank(text_[p])) ++p;
    if (p >= n || !isNameStart(text_[p])) return std::nullopt;
    const std::size_t nameStart = p;
    while (p < n && isNameChar(text_[p])) ++p;
    if (close_.empty()) close_ = closingBrackets(text_);
    const std::size_t gt = close_[p];
    if (gt == kOpen) return std::nullopt;  // left open
    return Tag{text_.substr(nameStart, p - nameStart), trimBlanks(text_.substr(p, gt - p)), gt + 1};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> close_;
};

}  // namespace

std::string PageProducer::render(std::string_view text, const TagHandler& handler) {
  std::string out;
  out.reserve(text.size());
  TagFinder tags(text);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    if (std::optional<Tag> tag = tags.parse(lt)) {
      std::string replacement;
      if (handler) handler(tag->name, tag->params, replacement);
      out += replacement;
      i = tag->end;
    } else {
      out += '<';
      i = lt + 1;
    }
  }
  return out;
}

std::vector<std::string> PageProducer::splitLines(std::string_view text) {
  std::size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string PageProducer::joinLines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 2;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void PageProducer::setLines(std::vector<std::string> lines) {
  auto fresh = std::make_shared<const Lines>(std::move(lines));
  std::lock_guard lock(mutex_);
  lines_ = std::move(fresh);
}

std::vector<std::string> PageProducer::lines() const {
  std::lock_guard lock(mutex_);
  return *lines_;
}

void PageProducer::loadFromFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throwCannotOpen(path);
  std::string text;
  char buffer[16384];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) throwCannotOpen(path);
  setLines(splitLines(text));
}

void PageProducer::setTagHandler(TagHandler handler) {
  auto fresh = handler ? std::make_shared<const TagHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(mutex_);
  handler_ = std::move(fresh);
}

std::string PageProducer::content() const {
  std::shared_ptr<const Lines> lines;
  std::shared_ptr<const TagHandler> handler;
  {
    std::lock_guard lock(mutex_);
    lines = lines_;
    handler = handler_;
  }
  return render(joinLines(*lines), handler ? *handler : TagHandler());
}

std::string PageProducer::content(const TagHandler& handler) const {
  std::shared_ptr<const Lines> lines;
  {
    std::lock_guard lock(mutex_);
    lines = lines_;
  }
  return render(joinLines(*lines), handler);
}

}  // namespace gui
