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

// The tag that the "<" at text[at] opens, if it opens one.
std::optional<Tag> parseTag(std::string_view text, std::size_t at) {
  std::size_t n = text.size();
  std::size_t p = at + 1;
  while (p < n && isBlank(text[p])) ++p;
  if (p >= n || text[p] != '#') return std::nullopt;
  ++p;
  while (p < n && isBlank(text[p])) ++p;
  if (p >= n || !isNameStart(text[p])) return std::nullopt;
  std::size_t nameStart = p;
  while (p < n && isNameChar(text[p])) ++p;
  std::string_view name = text.substr(nameStart, p - nameStart);
  std::size_t paramsStart = p;
  char quote = 0;
  for (; p < n; ++p) {
    char c = text[p];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  if (p >= n) return std::nullopt;  // left open
  return Tag{name, trimBlanks(text.substr(paramsStart, p - paramsStart)), p + 1};
}

}  // namespace

std::string PageProducer::render(std::string_view text, const TagHandler& handler) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    if (std::optional<Tag> tag = parseTag(text, lt)) {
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
