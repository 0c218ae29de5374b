#include "word2pyjc.h"

// Placeholder until the letter table lands.
const QString CWord2Pyjc::strChineseFirstPY;
int CWord2Pyjc::Word2Pyjc(const char*, char*, int) { return 1; }
QString CWord2Pyjc::ToChineseSpell(QString strText) { return strText; }
