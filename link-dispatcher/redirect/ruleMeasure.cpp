#include "link-dispatcher/redirect/ruleMeasure.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

namespace {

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

struct Size {
   size_t states = 0;
   size_t items = 0;

   void Take(const Size &other)
   {
      states = Add(states, other.states);
      items = Add(items, other.items);
   }
};

/*
 * One group being read (the pattern itself at the bottom): its finished
 * branches, the branch being read, and the last term of that branch, which a
 * quantifier that follows applies to.
 */
struct Group {
   size_t ownStates = 0;  // a capture's begin and end, or a lookahead's state and its accept
   Size branches;
   size_t branchCount = 0;
   Size branch;
   Size last;

   void EndTerm()
   {
      branch.Take(last);
      last = Size();
   }

   void EndBranch()
   {
      EndTerm();
      branches.Take(branch);
      branch = Size();
      branchCount++;
   }

   /* The group as one term: each branch ends in a state of its own, each '|' adds one to choose and one to join. */
   Size Whole()
   {
      EndBranch();
      Size whole = branches;
      whole.states = Add(whole.states, Add(ownStates, Add(branchCount, Multiply(branchCount - 1, 2))));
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
   }

   void Step()
   {
      wchar_t c = Peek();
      Size one;
      one.states = 1;
      if (c == L'(') {
         Current().EndTerm();
         Group group;
         group.ownStates = 2;
         position_++;
         if (Peek() == L'?') {
            group.ownStates = Peek(1) == L':' ? 1 : 2;
            position_ += 2;
         }
         groups_.push_back(group);
         deepest_ = std::max(deepest_, groups_.size() - 1);
      } else if (c == L')' && groups_.size() > 1) {
         position_++;
         CloseGroup();
      } else if (c == L'|') {
         position_++;
         Current().EndBranch();
      } else if (c == L'[') {
         Atom(Class());
      } else if (Quantifier()) {
         // Applied to the last term.
      } else {
         // A character, an escape, an anchor: one state. Digits and hex digits after a '\' count as characters of
         // their own, which is more than the library builds of them.
         position_ += c == L'\\' && position_ + 1 < pattern_.size() ? 2 : 1;
         Atom(one);
      }
   }

   void CloseGroup()
   {
      Size whole = Current().Whole();
      groups_.pop_back();
      Atom(whole);
   }

   /* A class up to its first ']' not escaped ("[]" is a whole class in ECMAScript); each character one item. */
   Size Class()
   {
      Size size;
      size.states = 1;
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
    * repetition state for each copy past n and a join.
    */
   bool Quantifier()
   {
      wchar_t c = Peek();
      Size &operand = Current().last;
      if (c == L'*' || c == L'+' || c == L'?') {
         position_++;
         operand.states = Add(operand.states, c == L'?' ? 2 : 1);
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
};

}  // namespace

RuleMeasure
MeasureRule(const std::wstring &pattern)
{
   return Measurer(pattern).Run();
}
