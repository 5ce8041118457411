// The registry of the daemon's bus services.
#pragma once

class ServiceCtrl {
public:
    ServiceCtrl() = default;
    virtual ~ServiceCtrl() = default;
};
