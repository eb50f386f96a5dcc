// The label table as constant data. Labels are written as escaped UTF-8 bytes so that the
// exact bytes (variation selectors included) are visible and independent of editors.
#include "quorvane/proto/enum_labels.h"

#include <algorithm>
#include <array>

namespace quorvane::proto {
namespace {

using L = EnumLabel;

// quorvane.api.v1.HyperBinaryProto.Hint
constexpr L kApiHint[] = {
    {0, "\xE2\x9C\xA8"}, {1, "\xF0\x9F\x8D\xA1"}, {2, "\xF0\x9F\x92\xAB"}, {3, "\xF0\x9F\xAB\xA7"},
    {4, "\xF0\x9F\x93\xBF"}, {5, "\xF0\x9F\x90\x99"}, {6, "\xF0\x9F\xAA\xA2"}, {7, "\xF0\x9F\x8E\x81"},
    {8, "\xF0\x9F\x8C\x80"}, {9, "\xF0\x9F\x8E\xAF"},
};
// quorvane.api.v1.Prewired.E
constexpr L kApiPrewired[] = {
    {1, "\xE2\x88\x85"}, {2, "\xE2\x9D\x8E"}, {3, "\xE2\x9C\x85"}, {4, "\xF0\x9F\x9A\x80"},
    {5, "\xF0\x9F\x8F\x81"}, {6, "\xE2\xAC\x85\xEF\xB8\x8F"}, {7, "\xE2\x9E\xA1\xEF\xB8\x8F"},
    {8, "\xE2\xAC\x86\xEF\xB8\x8F"}, {9, "\xE2\xAC\x87\xEF\xB8\x8F"}, {10, "\xE2\x8F\xBA\xEF\xB8\x8F"},
    {11, "\xF0\x93\x8A\x8D"}, {16, "\xF0\x9F\xAB\xA7"}, {17, "\xF0\x9F\x93\xBF"},
};
// quorvane.api.v1.DomainPrefix.E
constexpr L kApiDomainPrefix[] = {
    {1, "\xE2\x9A\x99\xEF\xB8\x8F"}, {2, "\xF0\x9F\x8E\xAD"}, {3, "\xF0\x9F\x92\xAC"}, {4, "\xCE\xBB"},
    {5, "\xF0\x9F\x8E\xAC"},
};
// quorvane.memory.Color
constexpr L kMemColor[] = {
    {1, "red"}, {2, "purple"}, {3, "green"}, {4, "blue"},
};
// quorvane.memory.Shape
constexpr L kMemShape[] = {
    {1, "oval"}, {2, "diamond"}, {3, "squiggle"}, {4, "triangle"},
};
// quorvane.memory.Shading
constexpr L kMemShading[] = {
    {1, "solid"}, {2, "striped"}, {3, "outlined"}, {4, "dotted"},
};
// quorvane.memory.Number
constexpr L kMemNumber[] = {
    {1, "one"}, {2, "two"}, {3, "three"}, {4, "four"},
};
// quorvane.nlp.Abbreviation.E
constexpr L kNlpAbbreviation[] = {
    {2, "Yes"},
};
// quorvane.nlp.AdpType.E
constexpr L kNlpAdpType[] = {
    {1, "Prep"}, {2, "Post"}, {3, "Circ"}, {4, "Voc"},
};
// quorvane.nlp.Animacy.E
constexpr L kNlpAnimacy[] = {
    {1, "Anim"}, {2, "Inan"}, {3, "Hum"}, {4, "Nhum"},
};
// quorvane.nlp.Aspect.E
constexpr L kNlpAspect[] = {
    {1, "Imp"}, {2, "Perf"}, {3, "Prosp"}, {4, "Prog"}, {5, "Hab"}, {6, "Iter"},
};
// quorvane.nlp.Clusivity.E
constexpr L kNlpClusivity[] = {
    {1, "Inclusive"}, {2, "Exclusive"},
};
// quorvane.nlp.ConjType.E
constexpr L kNlpConjType[] = {
    {1, "Comp"}, {2, "Oper"},
};
// quorvane.nlp.Definite.E
constexpr L kNlpDefinite[] = {
    {1, "Ind"}, {2, "Spec"}, {3, "Def"}, {4, "Cons"}, {5, "Com"},
};
// quorvane.nlp.Degree.E
constexpr L kNlpDegree[] = {
    {1, "Pos"}, {2, "Equ"}, {3, "Cmp"}, {4, "Sup"}, {5, "Abs"}, {6, "Dim"}, {7, "Aug"},
};
// quorvane.nlp.Evident.E
constexpr L kNlpEvident[] = {
    {1, "Fh"}, {2, "Nfh"},
};
// quorvane.nlp.Foreign.E
constexpr L kNlpForeign[] = {
    {1, "Yes"},
};
// quorvane.nlp.Gender.E
constexpr L kNlpGender[] = {
    {1, "Masc"}, {2, "Fem"}, {3, "Neut"}, {4, "Com"},
};
// quorvane.nlp.Language.E
constexpr L kNlpLanguage[] = {
    {1, "en"}, {2, "zh"}, {3, "fr"}, {4, "es"}, {5, "ja"},
};
// quorvane.nlp.Mood.E
constexpr L kNlpMood[] = {
    {1, "Ind"}, {2, "Imp"}, {3, "Cnd"}, {4, "Pot"}, {5, "Sub"}, {6, "Jus"}, {7, "Prp"}, {8, "Qot"},
    {9, "Opt"}, {10, "Des"}, {11, "Nec"}, {12, "Int"}, {13, "Irr"}, {14, "Adm"},
};
// quorvane.nlp.NamedEntityLabel.E
constexpr L kNlpNamedEntityLabel[] = {
    {1, "PERSON"}, {2, "NORP"}, {3, "FACILITY"}, {4, "FAC"}, {5, "ORG"}, {6, "GPE"}, {7, "LOC"},
    {8, "PRODUCT"}, {9, "EVENT"}, {10, "WORK_OF_ART"}, {11, "LAW"}, {12, "LANGUAGE"}, {13, "DATE"},
    {14, "TIME"}, {15, "PERCENT"}, {16, "MONEY"}, {17, "QUANTITY"}, {18, "ORDINAL"}, {19, "CARDINAL"},
};
// quorvane.nlp.NounType.E
constexpr L kNlpNounType[] = {
    {1, "Clf"},
};
// quorvane.nlp.NumForm.E
constexpr L kNlpNumForm[] = {
    {1, "Word"}, {2, "Digit"}, {3, "Combi"}, {4, "Roman"},
};
// quorvane.nlp.NumType.E
constexpr L kNlpNumType[] = {
    {1, "Card"}, {2, "Ord"}, {3, "Mult"}, {4, "Frac"}, {5, "Sets"}, {6, "Dist"}, {7, "Range"},
};
// quorvane.nlp.NumValue.E
constexpr L kNlpNumValue[] = {
    {1, "1"}, {2, "2"}, {3, "3"},
};
// quorvane.nlp.Number.E
constexpr L kNlpNumber[] = {
    {1, "Sing"}, {2, "Plur"}, {3, "Dual"}, {4, "Tri"}, {5, "Pauc"}, {6, "Grpa"}, {7, "Grpl"}, {8, "Inv"},
    {9, "Count"}, {10, "Ptan"}, {11, "Coll"},
};
// quorvane.nlp.PartType.E
constexpr L kNlpPartType[] = {
    {1, "Mod"}, {2, "Emp"}, {3, "Inf"}, {4, "Int"}, {5, "Neg"}, {6, "Res"}, {7, "Vbp"},
};
// quorvane.nlp.Person.E
constexpr L kNlpPerson[] = {
    {1, "Person0"}, {2, "Person1"}, {3, "Person2"}, {4, "Person3"}, {5, "Person4"},
};
// quorvane.nlp.Polarity.E
constexpr L kNlpPolarity[] = {
    {1, "PolarityNeg"}, {2, "PolarityPos"},
};
// quorvane.nlp.Polite.E
constexpr L kNlpPolite[] = {
    {1, "Infm"}, {2, "Form"}, {3, "Elev"}, {4, "Humb"},
};
// quorvane.nlp.Possessive.E
constexpr L kNlpPossessive[] = {
    {1, "Yes"},
};
// quorvane.nlp.PronType.E
constexpr L kNlpPronType[] = {
    {1, "Prs"}, {2, "Rcp"}, {3, "Art"}, {4, "Int"}, {5, "Rel"}, {6, "Exc"}, {7, "Dem"}, {8, "Emp"},
    {9, "Tot"}, {10, "Neg"}, {11, "Ind"},
};
// quorvane.nlp.PunctSide.E
constexpr L kNlpPunctSide[] = {
    {1, "Ini"}, {2, "Fin"},
};
// quorvane.nlp.PunctType.E
constexpr L kNlpPunctType[] = {
    {1, "Peri"}, {2, "Qest"}, {3, "Excl"}, {4, "Quot"}, {5, "Brck"}, {6, "Dash"}, {7, "Comm"}, {8, "Colo"},
    {9, "Semi"},
};
// quorvane.nlp.Reflexive.E
constexpr L kNlpReflexive[] = {
    {1, "Yes"},
};
// quorvane.nlp.Tense.E
constexpr L kNlpTense[] = {
    {1, "Past"}, {2, "Pres"}, {3, "Fut"}, {4, "Imp"}, {5, "Pqp"},
};
// quorvane.nlp.Typo.E
constexpr L kNlpTypo[] = {
    {2, "Yes"},
};
// quorvane.nlp.UniversalPartOfSpeech.E
constexpr L kNlpUniversalPartOfSpeech[] = {
    {1, "NOUN"}, {2, "PROPN"}, {3, "VERB"}, {4, "ADJ"}, {5, "ADV"}, {6, "INTJ"}, {7, "DET"}, {8, "NUM"},
    {9, "PRON"}, {10, "ADP"}, {11, "CCONJ"}, {12, "SCONJ"}, {13, "AUX"}, {14, "PART"}, {15, "PUNCT"},
    {16, "SYM"}, {17, "X"},
};
// quorvane.nlp.VerbForm.E
constexpr L kNlpVerbForm[] = {
    {1, "Fin"}, {2, "Inf"}, {3, "Sup"}, {4, "Part"}, {5, "Conv"}, {6, "Gdv"}, {7, "Ger"}, {8, "Vnoun"},
};
// quorvane.nlp.Voice.E
constexpr L kNlpVoice[] = {
    {1, "Act"}, {2, "Mid"}, {3, "Rcp"}, {4, "Pass"}, {5, "Antip"}, {6, "Lfoc"}, {7, "Bfoc"}, {8, "Dir"},
    {9, "Inv"}, {10, "Cau"},
};
// quorvane.nlp.Case.E
constexpr L kNlpCase[] = {
    {1, "Nom"}, {2, "Acc"}, {3, "Abs"}, {4, "Erg"}, {5, "Dat"}, {6, "Gen"}, {7, "Voc"}, {8, "Ins"},
    {9, "Par"}, {10, "Dis"}, {11, "Ess"}, {12, "Tra"}, {13, "Com"}, {14, "Abe"}, {15, "Cau"}, {16, "Ben"},
    {17, "Cns"}, {18, "Cmp"}, {19, "Equ"}, {20, "Loc"}, {21, "Lat"}, {22, "Ter"}, {23, "Ine"}, {24, "Ill"},
    {25, "Ela"}, {26, "Add"}, {27, "Ade"}, {28, "All"}, {29, "Abl"}, {30, "Sup"}, {31, "Spl"}, {32, "Del"},
    {33, "Sub"}, {34, "Sbl"}, {35, "Sbe3"}, {36, "Per"}, {37, "Tem"},
};
// quorvane.nlp.DependencyLabel.E
constexpr L kNlpDependencyLabel[] = {
    {1, "nsubj"}, {2, "obj"}, {3, "iobj"}, {4, "csubj"}, {5, "ccomp"}, {6, "xcomp"}, {7, "obl"},
    {8, "vocative"}, {9, "expl"}, {10, "dislocated"}, {11, "advcl"}, {12, "advmod"}, {13, "discourse"},
    {14, "aux"}, {15, "cop"}, {16, "mark"}, {17, "nmod"}, {18, "appos"}, {19, "nummod"}, {20, "acl"},
    {21, "amod"}, {22, "det"}, {23, "clf"}, {24, "case"}, {25, "conj"}, {26, "cc"}, {27, "fixed"},
    {28, "flat"}, {29, "compound"}, {30, "list"}, {31, "parataxis"}, {32, "orphan"}, {33, "goeswith"},
    {34, "reparandum"}, {35, "punct"}, {36, "root"}, {37, "dep"}, {100, "\xF0\x9F\x94\x80" "acomp"},
    {101, "\xF0\x9F\x94\x80" "agent"}, {102, "\xF0\x9F\x94\x80" "attr"},
    {103, "\xF0\x9F\x94\x80" "csubjpass"}, {104, "\xF0\x9F\x94\x80" "intj"}, {105, "\xF0\x9F\x94\x80" "meta"},
    {106, "\xF0\x9F\x94\x80" "neg"}, {107, "\xF0\x9F\x94\x80" "npmod"}, {108, "\xF0\x9F\x94\x80" "oprd"},
    {109, "\xF0\x9F\x94\x80" "dobj"}, {110, "\xF0\x9F\x94\x80" "pcomp"}, {111, "\xF0\x9F\x94\x80" "pobj"},
    {112, "\xF0\x9F\x94\x80" "poss"}, {113, "\xF0\x9F\x94\x80" "preconj"}, {114, "\xF0\x9F\x94\x80" "predet"},
    {115, "\xF0\x9F\x94\x80" "prep"}, {116, "\xF0\x9F\x94\x80" "prt"}, {117, "\xF0\x9F\x94\x80" "quantmod"},
    {200, "acl:relcl"}, {201, "advcl:relcl"}, {202, "advmod:emph"}, {203, "advmod:lmod"}, {204, "aux:pass"},
    {205, "cc:preconj"}, {206, "compound:dir"}, {207, "compound:lvc"}, {208, "compound:prt"},
    {209, "compound:redup"}, {210, "compound:svc"}, {211, "csubj:outer"}, {212, "csubj:pass"},
    {213, "det:predet"}, {214, "det:numgov"}, {215, "det:nummod"}, {216, "det:poss"}, {217, "expl:impers"},
    {218, "expl:pass"}, {219, "expl:pv"}, {220, "flat:foreign"}, {221, "flat:name"}, {222, "nmod:poss"},
    {223, "nmod:tmod"}, {224, "nmod:unmarked"}, {225, "nsubj:outer"}, {226, "nsubj:pass"},
    {227, "nummod:gov"}, {228, "obl:agent"}, {229, "obl:arg"}, {230, "obl:lmod"}, {231, "obl:unmarked"},
    {232, "obl:patient"}, {233, "dislocated:vo"}, {234, "advmod:df"}, {235, "discourse:sp"},
    {236, "mark:adv"}, {237, "mark:rel"}, {238, "case:loc"}, {239, "compound:ext"}, {240, "compound:vo"},
    {241, "compound:vv"}, {242, "nsubj:caus"}, {243, "obj:agent"}, {244, "obj:lvc"}, {245, "iboj:agent"},
    {246, "ccomp:obj"}, {247, "ccomp.obl"}, {248, "ccomp:pred"}, {249, "xcomp:obj"}, {250, "xcomp:pred"},
    {251, "obl:mod"}, {252, "expl:comp"}, {253, "expl:subj"}, {254, "advcl:cleft"}, {255, "aux:caus"},
    {256, "aux:tense"}, {257, "dep:comp"},
};
// quorvane.nlp.PartOfSpeechTag.E
constexpr L kNlpPartOfSpeechTag[] = {
    {1, "."}, {2, ","}, {3, "-LRB-"}, {4, "-RRB-"}, {5, "``"}, {6, "\"\""}, {7, "''"}, {8, ":"}, {9, "$"},
    {10, "#"}, {11, "AFX"}, {12, "CC"}, {13, "CD"}, {14, "DT"}, {15, "EX"}, {16, "FW"}, {17, "HYPH"},
    {18, "IN"}, {19, "JJ"}, {20, "JJR"}, {21, "JJS"}, {22, "LS"}, {23, "MD"}, {24, "NIL"}, {25, "NN"},
    {26, "NNP"}, {27, "NNPS"}, {28, "NNS"}, {29, "PDT"}, {30, "POS"}, {31, "PRP"}, {32, "PRP$"}, {33, "RB"},
    {34, "RBR"}, {35, "RBS"}, {36, "RP"}, {37, "TO"}, {38, "UH"}, {39, "VB"}, {40, "VBD"}, {41, "VBG"},
    {42, "VBN"}, {43, "VBP"}, {44, "VBZ"}, {45, "WDT"}, {46, "WP"}, {47, "WP$"}, {48, "WRB"}, {49, "SP"},
    {50, "ADD"}, {51, "NFP"}, {52, "GW"}, {53, "XX"}, {54, "BES"}, {55, "HVS"}, {56, "_SP"},
};

// One row per label array above. The row count is written out: a 44th row does not compile until
// the count is raised, while a count larger than the number of rows compiles and leaves blank rows
// at the end, which all_enum_label_tables would hand out. Each span takes its length from the
// array's type, so a label added to an array needs no change here. The header repeats the first
// three full names as kHintEnum, kPrewiredEnum and kDomainPrefixEnum; the spellings must stay
// equal, or a search with those constants finds nothing.
constexpr std::array<EnumLabelTable, 43> kTables = {{
    {"quorvane.api.v1.HyperBinaryProto.Hint", "Hint", kApiHint},
    {"quorvane.api.v1.Prewired.E", "Prewired", kApiPrewired},
    {"quorvane.api.v1.DomainPrefix.E", "DomainPrefix", kApiDomainPrefix},
    {"quorvane.memory.Color", "Color", kMemColor},
    {"quorvane.memory.Shape", "Shape", kMemShape},
    {"quorvane.memory.Shading", "Shading", kMemShading},
    {"quorvane.memory.Number", "Number", kMemNumber},
    {"quorvane.nlp.Abbreviation.E", "Abbreviation", kNlpAbbreviation},
    {"quorvane.nlp.AdpType.E", "AdpType", kNlpAdpType},
    {"quorvane.nlp.Animacy.E", "Animacy", kNlpAnimacy},
    {"quorvane.nlp.Aspect.E", "Aspect", kNlpAspect},
    {"quorvane.nlp.Clusivity.E", "Clusivity", kNlpClusivity},
    {"quorvane.nlp.ConjType.E", "ConjType", kNlpConjType},
    {"quorvane.nlp.Definite.E", "Definite", kNlpDefinite},
    {"quorvane.nlp.Degree.E", "Degree", kNlpDegree},
    {"quorvane.nlp.Evident.E", "Evident", kNlpEvident},
    {"quorvane.nlp.Foreign.E", "Foreign", kNlpForeign},
    {"quorvane.nlp.Gender.E", "Gender", kNlpGender},
    {"quorvane.nlp.Language.E", "Language", kNlpLanguage},
    {"quorvane.nlp.Mood.E", "Mood", kNlpMood},
    {"quorvane.nlp.NamedEntityLabel.E", "NamedEntityLabel", kNlpNamedEntityLabel},
    {"quorvane.nlp.NounType.E", "NounType", kNlpNounType},
    {"quorvane.nlp.NumForm.E", "NumForm", kNlpNumForm},
    {"quorvane.nlp.NumType.E", "NumType", kNlpNumType},
    {"quorvane.nlp.NumValue.E", "NumValue", kNlpNumValue},
    {"quorvane.nlp.Number.E", "Number", kNlpNumber},
    {"quorvane.nlp.PartType.E", "PartType", kNlpPartType},
    {"quorvane.nlp.Person.E", "Person", kNlpPerson},
    {"quorvane.nlp.Polarity.E", "Polarity", kNlpPolarity},
    {"quorvane.nlp.Polite.E", "Polite", kNlpPolite},
    {"quorvane.nlp.Possessive.E", "Possessive", kNlpPossessive},
    {"quorvane.nlp.PronType.E", "PronType", kNlpPronType},
    {"quorvane.nlp.PunctSide.E", "PunctSide", kNlpPunctSide},
    {"quorvane.nlp.PunctType.E", "PunctType", kNlpPunctType},
    {"quorvane.nlp.Reflexive.E", "Reflexive", kNlpReflexive},
    {"quorvane.nlp.Tense.E", "Tense", kNlpTense},
    {"quorvane.nlp.Typo.E", "Typo", kNlpTypo},
    {"quorvane.nlp.UniversalPartOfSpeech.E", "UniversalPartOfSpeech", kNlpUniversalPartOfSpeech},
    {"quorvane.nlp.VerbForm.E", "VerbForm", kNlpVerbForm},
    {"quorvane.nlp.Voice.E", "Voice", kNlpVoice},
    {"quorvane.nlp.Case.E", "Case", kNlpCase},
    {"quorvane.nlp.DependencyLabel.E", "DependencyLabel", kNlpDependencyLabel},
    {"quorvane.nlp.PartOfSpeechTag.E", "PartOfSpeechTag", kNlpPartOfSpeechTag},
}};

// Binary search shared by the lookup by name and the three direct lookups. Ascending order is a
// precondition: lower_bound relies on it, and an entry placed out of order could be missed
// although it is in the array. Gaps between numbers are fine, because the search goes by value and
// not by position: 16 in kApiPrewired is found at the twelfth entry, right after 11. The parameter
// is 64 bits wide like EnumLabel::value, so int32_t arguments widen with their sign kept.
std::optional<std::string_view> find_label(std::span<const EnumLabel> entries, int64_t value) {
  // Entries ascend by value.
  auto it = std::lower_bound(entries.begin(), entries.end(), value,
                             [](const EnumLabel& e, int64_t v) { return e.value < v; });
  // lower_bound gives the first entry that is not below the value, which need not be the value
  // itself. In kNlpDependencyLabel, 150 lands on the entry for 200 and the comparison rejects it,
  // while 300 runs past 257 to the end. The end test has to come first, since the end iterator
  // must not be dereferenced. A negative number lands on the first entry and is rejected by the
  // comparison.
  if (it == entries.end() || it->value != value) return std::nullopt;
  // The view points into a string literal, so it stays valid after the call and the caller has
  // nothing to free.
  return it->label;
}

}  // namespace

// The array converts to a span over the same static rows, so nothing is copied and the row order
// of kTables is the order callers see.
std::span<const EnumLabelTable> all_enum_label_tables() { return kTables; }

// Compares the name with each row in turn, at most 43 comparisons, so the rows need no sorting.
// The key is the full name because outer names repeat: quorvane.memory.Number and
// quorvane.nlp.Number.E both have the outer name "Number". The ".E" suffix is part of the key, so
// "quorvane.nlp.Case" finds nothing while "quorvane.nlp.Case.E" does.
const EnumLabelTable* find_enum_label_table(std::string_view enum_full_name) {
  // The loop variable must stay a reference: the function returns its address, which has to point
  // into kTables and not at a copy that ends with the loop.
  for (const auto& t : kTables)
    if (t.full_name == enum_full_name) return &t;
  // An unknown name is an ordinary outcome, reported as a null pointer that enum_label and
  // enum_labels turn into an empty optional.
  return nullptr;
}

// Works in two steps, the row by name and then the label by number within that row. For
// "quorvane.nlp.Gender.E" and 4 it gives ("Gender", "Com"), and for "quorvane.nlp.Case.E" and 13
// it gives ("Case", "Com"): the same label text can occur in several enums, and the outer name
// tells these two apart. The pair is still no unique key for an enum, as two enums share the outer
// name "Number".
std::optional<std::pair<std::string_view, std::string_view>> enum_label(std::string_view enum_full_name,
                                                                          int32_t value) {
  const EnumLabelTable* t = find_enum_label_table(enum_full_name);
  // This test has to come before t->entries is read. An unknown enum and an unlabelled value give
  // the same empty result; a caller that must tell them apart can ask find_enum_label_table first.
  if (!t) return std::nullopt;
  auto label = find_label(t->entries, value);
  if (!label) return std::nullopt;
  // Both halves are views of static text, so the pair copies two views and no characters.
  return std::pair{t->outer_name, *label};
}

// Hands out a whole row's entries, for callers that walk an enum instead of asking for one number.
// Position is not the enum number: in kApiPrewired index 0 holds value 1 and index 11 holds value
// 16, so read EnumLabel::value and do not index by number.
std::optional<std::span<const EnumLabel>> enum_labels(std::string_view enum_full_name) {
  const EnumLabelTable* t = find_enum_label_table(enum_full_name);
  if (!t) return std::nullopt;
  // The span refers to the constant array itself, so it can be kept for the life of the program.
  return t->entries;
}

// Values 1 to 11, 16 and 17 have labels; 0 and 12 to 15 do not. Zero is also what Pod::prewired
// holds by default, so a caller passing that field must be ready for an empty result.
std::optional<std::string_view> prewired_label(int32_t value) { return find_label(kApiPrewired, value); }
// Values 1 to 5 have labels. The default 0 of Domain::prefix has none and gives an empty result,
// not an empty text.
std::optional<std::string_view> domain_prefix_label(int32_t value) { return find_label(kApiDomainPrefix, value); }
// Unlike the other two, this enum labels 0 as well, so the default of HyperBinaryProto::hint has a
// label. Numbers outside 0 to 9 give nothing. The result is the glyph; hint_text_name gives the
// word for the same number.
std::optional<std::string_view> hint_label(int32_t value) { return find_label(kApiHint, value); }

}  // namespace quorvane::proto
