// CIGAR operators, elements and CIGARs of the assembly layer.
//
// Every alignment of the assembly layer (a haplotype against its reference window, a read against
// a haplotype or the reference) is a Cigar of CigarElements whose operators are the nine constant
// CigarOperator objects below. Operators are compared by address, never by letter: the objects are
// constant-initialised inline variables, so they exist before any start-up code runs and have one
// address in the whole program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

struct CigarOperator {
  bool consumesReadBases;
  bool consumesReferenceBases;
  char character;
  const char* name;  // the letter as a one-character string, for printing

  static const CigarOperator M, I, D, N, S, H, P, EQ, X;
};

inline constexpr CigarOperator CigarOperator::M{true, true, 'M', "M"};
inline constexpr CigarOperator CigarOperator::I{true, false, 'I', "I"};
inline constexpr CigarOperator CigarOperator::D{false, true, 'D', "D"};
inline constexpr CigarOperator CigarOperator::N{false, true, 'N', "N"};
inline constexpr CigarOperator CigarOperator::S{true, false, 'S', "S"};
inline constexpr CigarOperator CigarOperator::H{false, false, 'H', "H"};
inline constexpr CigarOperator CigarOperator::P{false, false, 'P', "P"};
inline constexpr CigarOperator CigarOperator::EQ{true, true, '=', "="};
inline constexpr CigarOperator CigarOperator::X{true, true, 'X', "X"};

struct CigarElement {
  int32_t length;
  const CigarOperator* op;

  bool operator==(const CigarElement& o) const { return length == o.length && op == o.op; }
};

// A growable run of elements owned by value. add() merges an element into the last one when the
// operators are the same object, which is how the aligners and the utilities build CIGARs.
class Cigar {
 public:
  Cigar() = default;
  Cigar(std::initializer_list<CigarElement> elems) : elems_(elems) {}

  size_t size() const { return elems_.size(); }
  bool empty() const { return elems_.empty(); }
  void clear() { elems_.clear(); }
  void reserve(size_t n) { elems_.reserve(n); }
  CigarElement& operator[](size_t i) { return elems_[i]; }
  const CigarElement& operator[](size_t i) const { return elems_[i]; }
  CigarElement& front() { return elems_.front(); }
  CigarElement& back() { return elems_.back(); }
  const CigarElement& front() const { return elems_.front(); }
  const CigarElement& back() const { return elems_.back(); }
  std::vector<CigarElement>::const_iterator begin() const { return elems_.begin(); }
  std::vector<CigarElement>::const_iterator end() const { return elems_.end(); }

  void push_back(const CigarElement& e) { elems_.push_back(e); }
  void push_front(const CigarElement& e) { elems_.insert(elems_.begin(), e); }
  void pop_back() { elems_.pop_back(); }
  void add(int32_t length, const CigarOperator* op) {
    if (!elems_.empty() && elems_.back().op == op)
      elems_.back().length += length;
    else
      elems_.push_back({length, op});
  }
  void reverse();

  // Sum of the lengths of the elements that consume read (haplotype) bases.
  int64_t getReadLength() const;
  // Sum of the lengths of the elements that consume reference bases; P counts for nothing.
  int64_t getReferenceLength() const;

  bool operator==(const Cigar& o) const { return elems_ == o.elems_; }
  bool operator!=(const Cigar& o) const { return !(*this == o); }

 private:
  std::vector<CigarElement> elems_;
};
