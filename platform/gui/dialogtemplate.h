// SPDX-License-Identifier: MIT

#pragma once

#include "platform/gui/resources.h"

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

#include <vector>

class QWidget;

namespace platform {

// A control of a dialog template, as dialogs/<id>.json gives it. Kinds: "edit", "trackbar",
// "pushbutton", "checkbox", "static"; the styles (Windows style names) refine the kind.
struct ControlTemplate
{
    int id = -1; // -1 for a control without an id
    QString kind;
    QString caption;
    QRect rect; // dialog units
    QStringList styles;
    unsigned icon = 0; // the icon an SS_ICON static shows

    bool hasStyle(const char* name) const;
};

// A dialog template: caption, client size and font, window styles, and the controls in creation order,
// which is also the tab order.
struct DialogTemplate
{
    QString caption;
    QRect rect; // dialog units; the size is the client area
    QString fontFace;
    int fontPoints = 8;
    int fontWeight = 400;
    bool fontItalic = false;
    QStringList styles;
    std::vector<ControlTemplate> controls;

    bool hasStyle(const char* name) const;
};

// The template with that number, its captions in the installed translation (context "dialog <id>"); one
// without controls and caption when there is none.
DialogTemplate loadDialogTemplate(const Module* module, unsigned id);

// The template's font. "MS Shell Dlg" is taken as DejaVu Sans, the sans font fontconfig gives for it
// anyway, with every Cyrillic glyph the texts need.
QFont dialogFont(const DialogTemplate& dialogTemplate);

// Pixels per 4 horizontal and per 8 vertical dialog units, measured as Windows does: the average
// width of the 52 Latin letters, rounded, and the character height.
QSize dialogBaseUnits(const QFont& font);

// Dialog units to pixels, each coordinate rounded on its own as MapDialogRect rounds it.
QRect mapDialogRect(const QRect& rect, const QSize& baseUnits);

// Builds the template into the (still hidden) dialog: font, caption, window flags, fixed client size,
// and the controls with their ids as object names, their geometry and their tab order.
void buildFromTemplate(QWidget* dialog, const DialogTemplate& dialogTemplate);

// The control with that id (GetDlgItem); null when there is none.
QWidget* dialogItem(const QWidget* dialog, int id);

} // namespace platform
