#pragma once
// The texts with which the reference reader refuses a file past one of its limits, their
// numbers taken from the limits themselves (ReferenceReader's constants).
namespace tovrin::referenceLimits {

const char* tokenTooLong();          // a token over 16 MB
const char* textRunTooLong();        // a run of text over 16 MB
const char* nestedTooDeep();         // elements nested deeper than 10,000 levels
const char* tooManyAttributes();     // an element with more than 10,000 attributes
const char* tooManyNames();          // more than 100,000 different element and attribute names
const char* namesTooLong();          // names over 16 MB together
const char* tooManyDeclarations();   // more than 10,000 declarations in the internal DTD
const char* declaredValuesTooLong(); // declared values over 16 MB in the internal DTD

} // namespace tovrin::referenceLimits
