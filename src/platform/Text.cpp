#include "Text.h"

#include <QDir>

namespace platform {

qsizetype LastSeparator(QStringView path) {
    return std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
}

double LeadingNumber(QByteArrayView text, bool fraction) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const qsizetype start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (fraction && i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
    }
    bool ok = false;
    const double v = text.sliced(start, i - start).toByteArray().toDouble(&ok);
    return ok ? v : 0.0;
}

QString StampText(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyyMMddhhmm"));
}

QString DataHome() {
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(dataHome);
}

} // namespace platform
