// SPDX-License-Identifier: MIT

#pragma once

// The application object: refuses a second instance in the session, then runs the main window.
class CTolvaneApp
{
public:
    // Returns the process's exit status.
    int InitInstance(int argc, char** argv);
};
