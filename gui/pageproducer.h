// The HTML page producer: a template held as a list of lines, rendered with CR LF after each
// line, in which every tag "<#name params>" is replaced by the text a tag handler gives.
// Plain C++ (no Qt); safe to render from worker threads.
//
// Tag grammar: "<", blanks, "#", blanks, the name (a letter or "_", then letters, digits and
// "_"), then the parameter text up to the next ">" outside single or double quotes, then ">".
// Blanks are spaces and tabs. A "<" that opens no tag, and a tag without its ">", are copied
// unchanged.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace gui {

class PageProducer {
 public:
  // Sets replaceText (empty on entry) for the tag named name; params is the tag's parameter
  // text without the blanks around it. Called on the rendering thread.
  using TagHandler =
      std::function<void(std::string_view name, std::string_view params, std::string& replaceText)>;

  PageProducer() = default;
  PageProducer(const PageProducer&) = delete;
  PageProducer& operator=(const PageProducer&) = delete;

  void setLines(std::vector<std::string> lines);
  std::vector<std::string> lines() const;

  // Reads the template from path, split by splitLines. Throws EFOpenError ("Cannot open
  // file %s") when the file cannot be read; the template then keeps its previous lines.
  void loadFromFile(const std::string& path);

  // The handler used by content(); may be replaced while others render.
  void setTagHandler(TagHandler handler);

  // The template rendered with the handler set by setTagHandler (tags give empty text when
  // there is none).
  std::string content() const;
  std::string content(const TagHandler& handler) const;

  // Splits text into lines at CR LF, at a lone LF and at a lone CR; a final line break adds no
  // empty line; the text ends at its first zero byte.
  static std::vector<std::string> splitLines(std::string_view text);

  // The lines joined with CR LF after each one (the last one too).
  static std::string joinLines(const std::vector<std::string>& lines);

  // Replaces every tag of text through handler.
  static std::string render(std::string_view text, const TagHandler& handler);

 private:
  using Lines = std::vector<std::string>;

  // mutex_ guards the two pointers only; a render works on the snapshot it took, so a new
  // template never changes a rendering that has begun.
  mutable std::mutex mutex_;
  std::shared_ptr<const Lines> lines_ = std::make_shared<const Lines>();
  std::shared_ptr<const TagHandler> handler_;
};

}  // namespace gui
