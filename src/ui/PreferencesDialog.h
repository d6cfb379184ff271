// The Preferences dialog: shows the preference values as option buttons and check boxes; Ok
// hands the choices to ApplyPreferenceSelections, Cancel (or Esc, or the close box) changes
// nothing.
#pragma once

#include "app/Preferences.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QPushButton;
class QRadioButton;

class PreferencesDialog : public QDialog {
    Q_OBJECT

public:
    explicit PreferencesDialog(QWidget* parent = nullptr);

    // The selections as the controls hold them now.
    PreferenceSelections Selections() const;

private:
    QWidget* Group(const QString& heading, const QString& name, QButtonGroup*& group,
                   const QString& first, const QString& second, const QString& note = {},
                   const QString& footnote = {});
    void OnOk();

    QButtonGroup* optDblclk_ = nullptr;
    QButtonGroup* optStart_ = nullptr;
    QButtonGroup* optMin_ = nullptr;
    QButtonGroup* optDel_ = nullptr;
    QCheckBox* chkSplash_ = nullptr;
    QCheckBox* chkRunwindows_ = nullptr;
    QCheckBox* chkNotices_ = nullptr;
    QCheckBox* chkVerify_ = nullptr;
    QPushButton* cmdOk_ = nullptr;
    QPushButton* cmdSalir_ = nullptr;
};
