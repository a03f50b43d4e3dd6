#pragma once
// The rule a confined run's folders keep, checked by the program before it
// asks the user about a run, against the same table the launcher reads when
// it builds the run's view (hidden_places.h): a working folder or given path
// that is or holds one of the machine's shared folders, or a place that
// shows one again, is refused (the run would see all of it); one that is or
// lies beneath a mask, or a place that shows a mask again, is refused too
// (the run would find an empty folder, or see what the mask hides), unless
// it lies in a folder the program made for the run beneath that mask.

#include <string>
#include <vector>

namespace zarim {

struct ConfinedPathsCheck {
  int error = 0;         // the mount table or a folder's mount could not be read
  std::string refusal;   // why the run cannot be given its folders; empty when it can
};

// `working_folder` and `given` canonical; `masks` and `own_masks` the run's
// masks and private places, as the launcher is given them and resolves them
// (mask_names.h); `made` the folders the program made for the run (a
// computer task's scratch folder), canonical: a mask above one of them, or a
// place of such a mask, does not refuse what lies in it (launcher_options.h).
ConfinedPathsCheck check_confined_paths(const std::string& working_folder, const std::vector<std::string>& given,
                                        const std::vector<std::string>& masks,
                                        const std::vector<std::string>& own_masks,
                                        const std::vector<std::string>& made = {});

}  // namespace zarim
