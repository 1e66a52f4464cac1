#pragma once
// Driving modal dialogs from a test: a script of steps, each acting on the
// next modal dialog that opens (typing, pressing a button), played by a timer
// inside the dialog's own modal loop. A modal dialog that opens when no step
// is left is rejected at once, so a test never waits on a window nobody
// answers; so is one that stays open far too long.

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

class DialogScript {
public:
    using Step = std::function<void(QWidget&)>;

    DialogScript() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
        timer_.start(5);
    }
    DialogScript(const DialogScript&) = delete;
    DialogScript& operator=(const DialogScript&) = delete;

    // The next modal dialog, which must be a T (else it is rejected and
    // noted in `unexpected`).
    template <class T> DialogScript& Then(std::function<void(T&)> act) {
        steps_.push_back([this, act = std::move(act)](QWidget& w) {
            if (T* dialog = qobject_cast<T*>(&w)) {
                act(*dialog);
            } else {
                unexpected.push_back(w.objectName());
                w.close();
            }
        });
        return *this;
    }

    // The object names of the modal dialogs that opened, in order.
    std::vector<QString> opened;
    // Dialogs that opened with no step left or of the wrong kind.
    std::vector<QString> unexpected;
    bool stuck = false;

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr) {
            return;
        }
        if (modal == current_.data()) {
            if (since_.elapsed() > 30000) {
                stuck = true;
                modal->close();
            }
            return;
        }
        current_ = modal;
        since_.restart();
        opened.push_back(modal->objectName());
        if (steps_.empty()) {
            unexpected.push_back(modal->objectName());
            modal->close();
            return;
        }
        Step step = std::move(steps_.front());
        steps_.pop_front();
        step(*modal);
    }

    QTimer timer_;
    std::deque<Step> steps_;
    QPointer<QWidget> current_;
    QElapsedTimer since_;
};
