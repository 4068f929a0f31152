#include "link-dispatcher/redirect/ruleMeasure.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "public/sanitizerBuild.h"

namespace {

/*
 * What one frame of the library's executor and of its compiler's parser
 * takes, and what the calls around them take, in this build: the largest
 * that GCC and clang were seen to make, with room.
 */
#if QV_SANITIZER_BUILD
const size_t kSearchFrameBytes = 2560;
const size_t kCompileTermBytes = 1024;
const size_t kCompileGroupBytes = 4096;
const size_t kStackSlackBytes = 256 << 10;
#else
const size_t kSearchFrameBytes = 512;
const size_t kCompileTermBytes = 160;
const size_t kCompileGroupBytes = 512;
const size_t kStackSlackBytes = 64 << 10;
#endif

size_t
Add(size_t a, size_t b)
{
   return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

size_t
Multiply(size_t a, size_t b)
{
   return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

/* Frames that the executor stacks without a look: see RuleMeasure::silentFrames. */
const size_t kStateFrames = 1;
const size_t kRepetitionFrames = 2;
const size_t kLookaheadFrames = 4;

/*
 * The paths of the executor through a part of the pattern, counted in frames
 * that it stacks without a look at the text: on a path through the part
 * without any look (when there is one), from the part's start to its first
 * look, from a look in it to its end, and between two looks in it.
 */
struct Silent {
   bool passes = true;
   size_t through = 0;
   bool looks = false;
   size_t head = 0;
   size_t tail = 0;
   size_t inner = 0;

   /* A part that looks at the text before it goes on; deadEndFrames where it may give up without a look first. */
   static Silent Look(size_t deadEndFrames = 0)
   {
      Silent look;
      look.passes = false;
      look.looks = true;
      look.head = deadEndFrames;
      return look;
   }

   /* A state passed without a look. */
   static Silent Frames(size_t frames)
   {
      Silent silent;
      silent.through = frames;
      return silent;
   }

   /* The most frames stacked between two looks, the search's looks before and after the pattern included. */
   size_t Deepest() const
   {
      size_t deepest = passes ? through : 0;
      return looks ? std::max({deepest, head, tail, inner}) : deepest;
   }
};

Silent
Then(const Silent &first, const Silent &second)
{
   Silent both;
   both.passes = first.passes && second.passes;
   both.through = Add(first.through, second.through);
   both.looks = first.looks || second.looks;
   if (first.looks) {
      both.head = first.head;
      both.tail = first.tail;
      both.inner = first.inner;
   }
   if (first.passes && second.looks) {
      both.head = std::max(both.head, Add(first.through, second.head));
   }
   if (second.looks) {
      both.tail = std::max(both.tail, second.tail);
      both.inner = std::max(both.inner, second.inner);
   }
   if (second.passes && first.looks) {
      both.tail = std::max(both.tail, Add(first.tail, second.through));
   }
   if (first.looks && second.looks) {
      both.inner = std::max(both.inner, Add(first.tail, second.head));
   }
   return both;
}

/* One branch or another, the frames of choosing among them added to the start of each. */
Silent
Either(const Silent &branches, const Silent &branch, bool first)
{
   if (first) {
      return branch;
   }
   Silent either;
   either.passes = branches.passes || branch.passes;
   either.through = std::max(branches.passes ? branches.through : 0, branch.passes ? branch.through : 0);
   either.looks = branches.looks || branch.looks;
   either.head = std::max(branches.looks ? branches.head : 0, branch.looks ? branch.head : 0);
   either.tail = std::max(branches.looks ? branches.tail : 0, branch.looks ? branch.tail : 0);
   either.inner = std::max(branches.looks ? branches.inner : 0, branch.looks ? branch.inner : 0);
   return either;
}

/* The part's count copies one after another, in closed form. */
Silent
Copies(const Silent &part, size_t count)
{
   if (count == 0) {
      return Silent();
   }
   Silent copies = part;
   size_t between = part.passes ? Multiply(count - 1, part.through) : 0;
   copies.through = Multiply(count, part.through);
   if (part.looks) {
      copies.head = part.passes ? Add(between, part.head) : part.head;
      copies.tail = part.passes ? Add(part.tail, between) : part.tail;
      if (count >= 2) {
         size_t inside = part.passes ? Multiply(count - 2, part.through) : 0;
         copies.inner = std::max(part.inner, Add(Add(part.tail, inside), part.head));
      }
   }
   return copies;
}

/* "part?": a repetition state that goes into the part or past it. */
Silent
Optional(const Silent &part)
{
   Silent optional = part;
   optional.passes = true;
   optional.through = Add(kRepetitionFrames, part.passes ? part.through : 0);
   optional.head = Add(kRepetitionFrames, part.head);
   return optional;
}

/*
 * "part{0,count}" as the library builds it: count repetition states, each
 * going into its copy of the part, whose end goes to the next one, or past
 * all of them.
 */
Silent
OptionalCopies(const Silent &part, size_t count)
{
   if (count == 0) {
      return Silent();
   }
   Silent chain = part;
   chain.passes = true;
   if (part.passes) {
      size_t round = Add(kRepetitionFrames, part.through);
      chain.through = Multiply(count, round);
      chain.head = Add(Multiply(count - 1, round), Add(kRepetitionFrames, part.head));
      chain.tail = Add(part.tail, Multiply(count - 1, round));
      if (count >= 2) {
         chain.inner =
            std::max(part.inner, Add(Add(part.tail, Multiply(count - 2, round)), Add(kRepetitionFrames, part.head)));
      }
   } else {
      chain.through = kRepetitionFrames;
      chain.head = Add(kRepetitionFrames, part.head);
      if (count >= 2) {
         chain.tail = Add(part.tail, kRepetitionFrames);
         chain.inner = std::max(part.inner, Add(Add(part.tail, kRepetitionFrames), part.head));
      }
   }
   return chain;
}

/*
 * "part*": the repetition state goes into the part or past it; entered again
 * at the same place it looks at the text, so that no round stacks on an
 * empty one.
 */
Silent
Repeated(const Silent &part)
{
   Silent repeated;
   repeated.through = kRepetitionFrames;
   repeated.looks = true;
   repeated.head = Add(kRepetitionFrames, std::max(part.looks ? part.head : 0, part.passes ? part.through : 0));
   repeated.inner = std::max(part.passes ? part.through : 0,
                             part.looks ? std::max({part.inner, part.tail, part.head}) : 0);
   return repeated;
}

/* "(?=part)" or "(?!part)": a search of its own from here, which ends at its accepting state's look or gives up. */
Silent
Lookahead(const Silent &part)
{
   Silent lookahead;
   size_t deepest = Add(kLookaheadFrames, std::max(part.looks ? part.head : 0, part.passes ? part.through : 0));
   // A negative one whose search gives up without a look goes on without one.
   lookahead.through = deepest;
   lookahead.looks = true;
   lookahead.head = deepest;
   lookahead.inner = part.looks ? std::max(part.inner, part.tail) : 0;
   return lookahead;
}

struct Size {
   size_t states = 0;
   size_t items = 0;
   Silent silent;

   /* This part followed by the other. */
   void Take(const Size &other)
   {
      states = Add(states, other.states);
      items = Add(items, other.items);
      silent = Then(silent, other.silent);
   }
};

enum GroupKind { GROUP_PATTERN, GROUP_CAPTURE, GROUP_PLAIN, GROUP_LOOKAHEAD };

/*
 * One group being read (the pattern itself at the bottom): its finished
 * branches, the branch being read, and the last term of that branch, which a
 * quantifier that follows applies to.
 */
struct Group {
   GroupKind kind = GROUP_PATTERN;
   size_t ownStates = 0;  // a capture's begin and end, or a lookahead's state and its accept
   Size branches;
   size_t branchCount = 0;
   Size branch;
   Size last;
   size_t branchTerms = 0;

   void EndTerm()
   {
      branch.Take(last);
      last = Size();
   }

   void EndBranch()
   {
      EndTerm();
      Silent either = Either(branches.silent, branch.silent, branchCount == 0);
      branches.states = Add(branches.states, branch.states);
      branches.items = Add(branches.items, branch.items);
      branches.silent = either;
      branch = Size();
      branchCount++;
      branchTerms = 0;
   }

   /* The group as one term: each branch ends in a state of its own, each '|' adds one to choose and one to join. */
   Size Whole()
   {
      EndBranch();
      Size whole = branches;
      whole.states = Add(whole.states, Add(ownStates, Add(branchCount, Multiply(branchCount - 1, 2))));
      // Reaching the first branch passes every choice.
      Silent choices = Silent::Frames(Multiply(branchCount - 1, kStateFrames));
      Silent inside = Then(choices, whole.silent);
      if (kind == GROUP_LOOKAHEAD) {
         whole.silent = Lookahead(inside);
      } else if (kind == GROUP_CAPTURE || kind == GROUP_PATTERN) {
         Silent bound = Silent::Frames(kStateFrames);
         whole.silent = Then(Then(bound, inside), bound);
      } else {
         whole.silent = inside;
      }
      return whole;
   }
};

class Measurer {
public:
   explicit Measurer(const std::wstring &pattern) : pattern_(pattern) {}

   RuleMeasure Run()
   {
      // The pattern is a capture of its own between a start and the accepting state.
      groups_.push_back(Group());
      groups_.back().ownStates = 4;
      while (position_ < pattern_.size()) {
         Step();
      }
      while (groups_.size() > 1) {
         CloseGroup();
      }
      Size whole = groups_.back().Whole();
      RuleMeasure measure;
      measure.states = whole.states;
      measure.classItems = whole.items;
      measure.nesting = deepest_;
      measure.lookaheadNesting = deepestLookahead_;
      measure.openTerms = mostTerms_;
      // The accepting state looks: what the pattern passes without a look ends there.
      measure.silentFrames = whole.silent.Deepest();
      return measure;
   }

private:
   wchar_t Peek(size_t ahead = 0) const
   {
      return position_ + ahead < pattern_.size() ? pattern_[position_ + ahead] : L'\0';
   }

   Group &Current() { return groups_.back(); }

   void Atom(const Size &atom)
   {
      Current().EndTerm();
      Current().last = atom;
      Current().branchTerms++;
      openTerms_ = Add(openTerms_, 1);
      mostTerms_ = std::max(mostTerms_, openTerms_);
   }

   void OpenGroup(GroupKind kind, size_t ownStates)
   {
      Current().EndTerm();
      Group group;
      group.kind = kind;
      group.ownStates = ownStates;
      groups_.push_back(group);
      deepest_ = std::max(deepest_, groups_.size() - 1);
      if (kind == GROUP_LOOKAHEAD) {
         openLookaheads_++;
         deepestLookahead_ = std::max(deepestLookahead_, openLookaheads_);
      }
   }

   void Step()
   {
      wchar_t c = Peek();
      if (c == L'(') {
         position_++;
         if (Peek() == L'?') {
            bool plain = Peek(1) == L':';
            position_ += 2;
            OpenGroup(plain ? GROUP_PLAIN : GROUP_LOOKAHEAD, plain ? 1 : 2);
         } else {
            OpenGroup(GROUP_CAPTURE, 2);
         }
      } else if (c == L')' && groups_.size() > 1) {
         position_++;
         CloseGroup();
      } else if (c == L'|') {
         position_++;
         openTerms_ -= Current().branchTerms;
         Current().EndBranch();
      } else if (c == L'[') {
         Atom(Class());
      } else if (Quantifier()) {
         // Applied to the last term.
      } else {
         // A character, an escape, an anchor: one state. Digits and hex digits after a '\' count as characters of
         // their own, which is more than the library builds of them. A back-reference to a group that has not
         // matched gives up before it looks.
         bool backReference = c == L'\\' && Peek(1) >= L'1' && Peek(1) <= L'9';
         position_ += c == L'\\' && position_ + 1 < pattern_.size() ? 2 : 1;
         Size one;
         one.states = 1;
         one.silent = Silent::Look(backReference ? kStateFrames : 0);
         Atom(one);
      }
   }

   void CloseGroup()
   {
      Group &group = Current();
      if (group.kind == GROUP_LOOKAHEAD) {
         openLookaheads_--;
      }
      openTerms_ -= group.branchTerms;
      Size whole = group.Whole();
      groups_.pop_back();
      Atom(whole);
   }

   /* A class up to its first ']' not escaped ("[]" is a whole class in ECMAScript); each character one item. */
   Size Class()
   {
      Size size;
      size.states = 1;
      size.silent = Silent::Look();
      position_++;
      if (Peek() == L'^') {
         position_++;
      }
      while (position_ < pattern_.size() && Peek() != L']') {
         position_ += Peek() == L'\\' && position_ + 1 < pattern_.size() ? 2 : 1;
         size.items = Add(size.items, 1);
      }
      position_++;
      return size;
   }

   bool Number(size_t &at, size_t &value) const
   {
      size_t start = at;
      value = 0;
      while (at < pattern_.size() && pattern_[at] >= L'0' && pattern_[at] <= L'9') {
         value = Add(Multiply(value, 10), (size_t)(pattern_[at] - L'0'));
         at++;
      }
      return at > start;
   }

   /*
    * A quantifier on the last term, as the library builds it: '*' and '+' add
    * a repetition state, '?' one and a join; "{n}", "{n,}" and "{n,m}" keep
    * the operand and add max(n, m) copies of it (n + 1 for "{n,}"), with a
    * repetition state for each copy past n and a join. Only the copies are
    * ever walked.
    */
   bool Quantifier()
   {
      wchar_t c = Peek();
      Size &operand = Current().last;
      const Silent part = operand.silent;
      if (c == L'*' || c == L'+' || c == L'?') {
         position_++;
         operand.states = Add(operand.states, c == L'?' ? 2 : 1);
         operand.silent = c == L'*' ? Repeated(part) : c == L'+' ? Then(part, Repeated(part)) : Optional(part);
      } else if (c == L'{') {
         size_t at = position_ + 1;
         size_t low = 0, high = 0;
         bool comma = false, bounded = false;
         if (!Number(at, low)) {
            return false;
         }
         if (at < pattern_.size() && pattern_[at] == L',') {
            comma = true;
            at++;
            bounded = Number(at, high);
         }
         if (at >= pattern_.size() || pattern_[at] != L'}') {
            return false;
         }
         position_ = at + 1;
         size_t copies = !comma ? low : bounded ? std::max(low, high) : Add(low, 1);
         size_t repetitions = !comma ? 0 : bounded ? (high > low ? high - low : 0) : 1;
         operand.states = Add(Multiply(operand.states, Add(copies, 1)), Add(repetitions, 1));
         operand.items = Multiply(operand.items, Add(copies, 1));
         Silent rest = !comma ? Silent() : bounded ? OptionalCopies(part, repetitions) : Repeated(part);
         operand.silent = Then(Copies(part, low), rest);
      } else {
         return false;
      }
      if (Peek() == L'?') {
         position_++;  // lazy: the same states
      }
      return true;
   }

   const std::wstring &pattern_;
   size_t position_ = 0;
   std::vector<Group> groups_;
   size_t deepest_ = 0;
   size_t openLookaheads_ = 0;
   size_t deepestLookahead_ = 0;
   size_t openTerms_ = 0;
   size_t mostTerms_ = 0;
};

}  // namespace

RuleMeasure
MeasureRule(const std::wstring &pattern)
{
   return Measurer(pattern).Run();
}

size_t
RuleCompileStackBytes(const RuleMeasure &measure)
{
   return Add(Add(Multiply(measure.openTerms, kCompileTermBytes), Multiply(measure.nesting, kCompileGroupBytes)),
              kStackSlackBytes);
}

size_t
RuleSearchStackBytes(const RuleMeasure &measure)
{
   return Add(Multiply(measure.silentFrames, kSearchFrameBytes), kStackSlackBytes);
}
