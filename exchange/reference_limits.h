#pragma once
// The texts with which the reference reader refuses a file past one of its limits, their
// numbers taken from the limits themselves (ReferenceReader's constants).
namespace tovrin::referenceLimits {

const char* tokenTooLong();          // a token over kTokenLimit
const char* textRunTooLong();        // a run of text over kTokenLimit
const char* nestedTooDeep();         // elements nested deeper than kDepthLimit levels
const char* tooManyAttributes();     // an element with more than kAttributeLimit attributes
const char* tooManyNames();          // more than kNameLimit different names
const char* namesTooLong();          // names over kTokenLimit together
const char* tooManyDeclarations();   // more than kDeclarationLimit declarations in the DTD
const char* declaredValuesTooLong(); // declared values over kTokenLimit in the DTD

} // namespace tovrin::referenceLimits
