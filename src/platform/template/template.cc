/*
 * Turns template text into a flat list of nodes and runs that list against a context. The compiler
 * passes over the source once, keeps the open blocks on a stack and links each block's start and
 * end nodes when the block closes. The renderer then steps through the nodes by index, with a
 * second stack holding the current item of each running loop. It does not check jumps or loop
 * depths again, so it relies on the compiler having rejected every badly nested block. The
 * file-backed form loads and compiles under a mutex, keeps only a success, and renders after the
 * lock is released.
 */
#include "platform/template/template.h"

#include "platform/files/file_system.h"
#include "platform/text/html.h"
#include "platform/text/utf8.h"

namespace tmpl {
namespace {

// The compiled form: a flat list of nodes in which every block start knows
// the index of its end, so rendering is one loop with no recursion.
enum class Op { kText, kValue, kLoopValue, kIf, kIfLoop, kEndIf, kFor, kEndFor };

// One step of the program; the op decides which fields count. "{% if A %}x{% endif %}" becomes kIf
// (jump 2), kText "x", kEndIf (jump 0).
struct Node {
  Op op = Op::kText;
  std::string text;           // kText: the bytes to copy
  std::size_t name = 0;       // kValue, kIf, kFor: index into Program::names
  std::size_t depth = 0;      // kLoopValue, kIfLoop: which open loop; kFor: its nesting
  bool second = false;        // kLoopValue, kIfLoop: the pair's second text
  std::size_t jump = 0;       // kIf, kIfLoop, kFor: its end node; kEndFor: its kFor node
  // Text in an if inside the loop counts here too, while the text of a nested loop goes to that
  // loop's own node.
  std::size_t bodyBytes = 0;  // kFor: the bytes of text directly in its body
};

}  // namespace

// Values and lists share the one name table, so a node's index means the same name whichever of
// the two it reads.
struct Template::Program {
  std::vector<Node> nodes;
  std::vector<std::string> names;  // every variable or list name used, once each
  std::size_t staticBytes = 0;     // the bytes of text outside every loop
};

namespace {

using Program = Template::Program;

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsName(std::string_view word) {
  if (word.empty() || !IsNameStart(word.front())) return false;
  for (char c : word) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// The words of a statement tag; a comma is a word of its own.
std::vector<std::string_view> SplitWords(std::string_view inner) {
  // "for a,b in items" gives the six words "for", "a", ",", "b", "in", "items", with or without
  // blanks around the comma. The words are views into the source, so they last only as long as it
  // does.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < inner.size()) {
    if (IsBlank(inner[i])) {
      ++i;
    } else if (inner[i] == ',') {
      words.push_back(inner.substr(i++, 1));
    } else {
      const std::size_t start = i;
      while (i < inner.size() && !IsBlank(inner[i]) && inner[i] != ',') ++i;
      words.push_back(inner.substr(start, i - start));
    }
  }
  return words;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Builds a Program from the source, tag by tag.
class Compiler {
 public:
  explicit Compiler(std::string_view source) : source_(source) {}

  // The program, or nullopt with error() set.
  std::optional<Program> Run();
  const std::string& error() const { return error_; }

 private:
  struct OpenBlock {
    std::size_t node;    // index of the kIf/kIfLoop/kFor node
    std::size_t offset;  // where its tag starts in the source
    bool isLoop;
    std::string first, second;  // a loop's names
  };
  // Where a loop name's text is found while rendering: the index into the renderer's frames and
  // which half of the pair.
  struct LoopSlot {
    std::size_t depth;
    bool second;
  };

  std::size_t FindTagStart(std::size_t from) const;
  bool CompileTag(std::size_t open, std::size_t& next);
  bool CompileStatement(const std::vector<std::string_view>& words);
  bool CompileIf(std::string_view name);
  bool CompileFor(std::string_view first, std::string_view second, std::string_view list);
  bool CompileEnd(bool isLoop);
  void AddText(std::string_view text);
  void AddValue(std::string_view name);
  Node NameNode(std::string_view name, Op loopOp, Op contextOp);
  std::size_t NameIndex(std::string_view name);
  std::optional<LoopSlot> FindLoopName(std::string_view name) const;
  OpenBlock* InnermostLoop();
  bool Fail(std::size_t offset, const std::string& message);

  // Only a view: the source must outlive the compiler. The finished program copies what it needs
  // and does not refer to it.
  std::string_view source_;
  Program program_;
  // Open blocks, the innermost last; an end tag may close only the last one.
  std::vector<OpenBlock> blocks_;
  // Start of the tag being compiled, kept so that the statement methods can report its line.
  std::size_t tagOffset_ = 0;
  std::string error_;
};

std::optional<Program> Compiler::Run() {
  std::size_t pos = 0;
  while (pos < source_.size()) {
    const std::size_t open = FindTagStart(pos);
    if (open == std::string_view::npos) {
      AddText(source_.substr(pos));
      break;
    }
    AddText(source_.substr(pos, open - pos));
    if (!CompileTag(open, pos)) return std::nullopt;
  }
  // With several blocks left open, the innermost one is reported.
  if (!blocks_.empty()) {
    const bool isLoop = blocks_.back().isLoop;
    Fail(blocks_.back().offset, isLoop ? "for without endfor" : "if without endif");
    return std::nullopt;
  }
  // A member is not moved from implicitly on return; without the move the whole node list would be
  // copied.
  return std::move(program_);
}

// A brace not followed by "{" or "%" is plain text: in "a{b{{c}}" the brace at offset 1 is passed
// over and 3 is returned.
std::size_t Compiler::FindTagStart(std::size_t from) const {
  for (std::size_t i = source_.find('{', from); i != std::string_view::npos;
       i = source_.find('{', i + 1)) {
    if (i + 1 < source_.size() && (source_[i + 1] == '{' || source_[i + 1] == '%')) return i;
  }
  return std::string_view::npos;
}

// Compiles the tag that starts at `open`; `next` becomes the offset after it.
bool Compiler::CompileTag(std::size_t open, std::size_t& next) {
  tagOffset_ = open;
  const bool isValue = source_[open + 1] == '{';
  // The search starts behind the two opening bytes, so the "%" in "{%}" cannot serve as part of
  // its own closing mark.
  const std::size_t close = source_.find(isValue ? "}}" : "%}", open + 2);
  if (close == std::string_view::npos) return Fail(open, "unclosed tag");
  const std::string_view inner = source_.substr(open + 2, close - open - 2);
  next = close + 2;
  if (!isValue) return CompileStatement(SplitWords(inner));
  const std::string_view name = Trim(inner);
  if (!IsName(name)) return Fail(open, "a substitution must hold one name");
  AddValue(name);
  return true;
}

// Both the keyword and the exact word count must match, so "endif x" and an empty tag end in the
// error at the bottom.
bool Compiler::CompileStatement(const std::vector<std::string_view>& words) {
  const std::string_view keyword = words.empty() ? std::string_view() : words[0];
  if (keyword == "if" && words.size() == 2) return CompileIf(words[1]);
  if (keyword == "endif" && words.size() == 1) return CompileEnd(false);
  if (keyword == "endfor" && words.size() == 1) return CompileEnd(true);
  if (keyword == "for" && words.size() == 6 && words[2] == "," && words[4] == "in") {
    return CompileFor(words[1], words[3], words[5]);
  }
  return Fail(tagOffset_, "unknown or malformed statement");
}

bool Compiler::CompileIf(std::string_view name) {
  if (!IsName(name)) return Fail(tagOffset_, "bad name in if");
  Node node = NameNode(name, Op::kIfLoop, Op::kIf);
  // Records the index the node is about to get, so this must come before the node is added. The
  // node's jump stays 0 until CompileEnd fills it in.
  blocks_.push_back({program_.nodes.size(), tagOffset_, false, {}, {}});
  program_.nodes.push_back(std::move(node));
  return true;
}

bool Compiler::CompileFor(std::string_view first, std::string_view second, std::string_view list) {
  if (!IsName(first) || !IsName(second) || !IsName(list)) {
    return Fail(tagOffset_, "bad name in for");
  }
  // With equal names FindLoopName would find only the second text, leaving the first out of reach.
  if (first == second) return Fail(tagOffset_, "the two loop names must differ");
  Node node;
  node.op = Op::kFor;
  // The list is looked up in the context even when an enclosing loop binds the same name, because
  // loop names stand for texts, not lists.
  node.name = NameIndex(list);
  // Counts the enclosing loops, ifs left out, before this loop joins the stack: 0 for an outermost
  // loop. The result is the index its frame will have in the renderer.
  for (const OpenBlock& block : blocks_) node.depth += block.isLoop ? 1 : 0;
  blocks_.push_back(
      {program_.nodes.size(), tagOffset_, true, std::string(first), std::string(second)});
  program_.nodes.push_back(std::move(node));
  return true;
}

bool Compiler::CompileEnd(bool isLoop) {
  // Checking only the last block refuses crossed blocks: an endif while a for is innermost fails
  // even if an if is open further out.
  if (blocks_.empty() || blocks_.back().isLoop != isLoop) {
    return Fail(tagOffset_, isLoop ? "endfor without for" : "endif without if");
  }
  const std::size_t start = blocks_.back().node;
  blocks_.pop_back();
  Node node;
  node.op = isLoop ? Op::kEndFor : Op::kEndIf;
  node.jump = start;
  // The end node is added next, so the current size is its index; start and end now point at each
  // other.
  program_.nodes[start].jump = program_.nodes.size();
  program_.nodes.push_back(std::move(node));
  return true;
}

void Compiler::AddText(std::string_view text) {
  if (text.empty()) return;
  // The byte counts serve only the renderer's size estimate and do not affect the output.
  if (OpenBlock* loop = InnermostLoop()) {
    program_.nodes[loop->node].bodyBytes += text.size();
  } else {
    program_.staticBytes += text.size();
  }
  if (!program_.nodes.empty() && program_.nodes.back().op == Op::kText) {
    program_.nodes.back().text.append(text);
    return;
  }
  Node node;
  node.text = std::string(text);
  program_.nodes.push_back(std::move(node));
}

void Compiler::AddValue(std::string_view name) {
  program_.nodes.push_back(NameNode(name, Op::kLoopValue, Op::kValue));
}

// A node that reads `name`: from the innermost loop that binds it (`loopOp`),
// else from the context (`contextOp`).
Node Compiler::NameNode(std::string_view name, Op loopOp, Op contextOp) {
  Node node;
  if (const std::optional<LoopSlot> slot = FindLoopName(name)) {
    node.op = loopOp;
    node.depth = slot->depth;
    node.second = slot->second;
  } else {
    node.op = contextOp;
    node.name = NameIndex(name);
  }
  return node;
}

// Gives each name one index however often it is used, so the renderer looks it up in the context
// once per render.
std::size_t Compiler::NameIndex(std::string_view name) {
  for (std::size_t i = 0; i < program_.names.size(); ++i) {
    if (program_.names[i] == name) return i;
  }
  program_.names.emplace_back(name);
  return program_.names.size() - 1;
}

// The innermost open loop that binds `name`, with its nesting index.
std::optional<Compiler::LoopSlot> Compiler::FindLoopName(std::string_view name) const {
  std::size_t depth = 0;
  std::optional<LoopSlot> found;
  // Runs from the outermost block inwards without stopping at a match, so the innermost binding
  // wins. If the outer loop binds a, b and the inner one b, c, then b gives depth 1, first text.
  for (const OpenBlock& block : blocks_) {
    if (!block.isLoop) continue;
    if (name == block.first) found = LoopSlot{depth, false};
    if (name == block.second) found = LoopSlot{depth, true};
    ++depth;
  }
  return found;
}

// The pointer goes into blocks_ and is good only until a block is pushed or popped.
Compiler::OpenBlock* Compiler::InnermostLoop() {
  for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
    if (it->isLoop) return &*it;
  }
  return nullptr;
}

// The line is one more than the line feeds before the offset. Returns false so that callers can
// fail in one return statement.
bool Compiler::Fail(std::size_t offset, const std::string& message) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < source_.size(); ++i) line += source_[i] == '\n';
  error_ = "line " + std::to_string(line) + ": " + message;
  return false;
}

// One render: the names resolved against the context once, then the nodes
// executed in order with a stack of open loops.
class Renderer {
 public:
  Renderer(const Program& program, const Context& context);
  std::string Run();

 private:
  // What a name refers to in the context; both pointers are set when it is a text and a list, both
  // null when it is neither.
  struct Binding {
    const std::string* value = nullptr;
    const PairList* list = nullptr;
  };
  struct Frame {
    const PairList* list;
    std::size_t index;
  };

  std::size_t Step(std::size_t pc);
  std::size_t EstimateSize() const;
  const std::string& LoopText(const Node& node) const;
  bool IsSet(const Binding& binding) const;

  // The program and the context behind the bindings are referred to, not copied, so both must
  // outlive the render.
  const Program& program_;
  std::vector<Binding> bindings_;
  // One entry per loop being run, outermost first; a node's depth indexes it directly.
  std::vector<Frame> frames_;
  std::string out_;
};

Renderer::Renderer(const Program& program, const Context& context) : program_(program) {
  bindings_.resize(program.names.size());
  for (std::size_t i = 0; i < program.names.size(); ++i) {
    const auto value = context.values.find(program.names[i]);
    if (value != context.values.end()) bindings_[i].value = &value->second;
    const auto list = context.lists.find(program.names[i]);
    if (list != context.lists.end()) bindings_[i].list = &list->second;
  }
}

std::string Renderer::Run() {
  out_.reserve(EstimateSize());
  std::size_t pc = 0;
  while (pc < program_.nodes.size()) pc = Step(pc);
  return std::move(out_);
}

// Executes the node at `pc`; returns the index of the next one.
std::size_t Renderer::Step(std::size_t pc) {
  const Node& node = program_.nodes[pc];
  switch (node.op) {
    case Op::kText:
      out_.append(node.text);
      return pc + 1;
    case Op::kValue:
      if (const std::string* value = bindings_[node.name].value)
        text::AppendEscapedHtml(out_, *value);
      return pc + 1;
    case Op::kLoopValue:
      text::AppendEscapedHtml(out_, LoopText(node));
      return pc + 1;
    case Op::kIf:
      // The jump leads to the end node, so one more lands behind the block. Blocks nest, so a
      // skipped if never jumps out of a running loop.
      return IsSet(bindings_[node.name]) ? pc + 1 : node.jump + 1;
    case Op::kIfLoop:
      return LoopText(node).empty() ? node.jump + 1 : pc + 1;
    case Op::kEndIf:
      return pc + 1;
    case Op::kFor: {
      const PairList* list = bindings_[node.name].list;
      // An empty list must be skipped here: the body reads the current item at once, and the end
      // node tests the index only after a pass.
      if (list == nullptr || list->empty()) return node.jump + 1;
      frames_.push_back({list, 0});
      return pc + 1;
    }
    case Op::kEndFor:
      // With two items the index goes to 1 and the body repeats, then to 2 and the frame is
      // dropped. Going back to the kFor node itself would push a second frame.
      if (++frames_.back().index < frames_.back().list->size()) return node.jump + 1;
      frames_.pop_back();
      return pc + 1;
  }
  return pc + 1;
}

const std::string& Renderer::LoopText(const Node& node) const {
  const Frame& frame = frames_[node.depth];
  const auto& pair = (*frame.list)[frame.index];
  return node.second ? pair.second : pair.first;
}

bool Renderer::IsSet(const Binding& binding) const {
  // A text value takes precedence: if a name is both an empty text and a filled list, the block is
  // left out.
  if (binding.value != nullptr) return !binding.value->empty();
  return binding.list != nullptr && !binding.list->empty();
}

// Text outside loops plus, for each outermost loop, its body's text and a
// guess for the values per item; appending grows past it when needed.
std::size_t Renderer::EstimateSize() const {
  constexpr std::size_t kValueGuess = 64;
  std::size_t size = program_.staticBytes;
  for (const Node& node : program_.nodes) {
    // Nested loops are left out, as their item counts multiply. With 100 static bytes and a list
    // of 10 items with 36 body bytes, the estimate is 100 + 10 * (36 + 64) = 1100.
    if (node.op != Op::kFor || node.depth != 0) continue;
    const PairList* list = bindings_[node.name].list;
    if (list != nullptr) size += list->size() * (node.bodyBytes + kValueGuess);
  }
  return size;
}

}  // namespace

CompileResult Template::Compile(std::string_view source) {
  Compiler compiler(source);
  std::optional<Program> program = compiler.Run();
  if (!program) return {std::nullopt, compiler.error()};
  return {Template(std::make_shared<const Program>(std::move(*program))), {}};
}

std::string Template::Render(const Context& context) const {
  // Each call gets its own renderer, so concurrent renders share nothing but the constant program.
  return Renderer(*program_, context).Run();
}

RenderResult TemplateFile::Render(const Context& context) {
  std::string error;
  const std::shared_ptr<const Template> compiled = Get(error);
  if (!compiled) return {std::nullopt, error};
  return {compiled->Render(context), {}};
}

std::shared_ptr<const Template> TemplateFile::Get(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only a success is stored; the error returns below leave this empty, which makes the next call
  // read the file again.
  if (compiled_) return compiled_;
  const files::ReadResult source = files::ReadFile(path_);
  if (!source.content) {
    error = source.error;
    return nullptr;
  }
  if (!text::IsValidUtf8(*source.content)) {
    error = path_ + ": not valid UTF-8";
    return nullptr;
  }
  CompileResult result = Template::Compile(*source.content);
  if (!result.value) {
    error = path_ + ": " + result.error;
    return nullptr;
  }
  compiled_ = std::make_shared<const Template>(std::move(*result.value));
  return compiled_;
}

}  // namespace tmpl
